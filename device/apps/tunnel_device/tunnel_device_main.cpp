/*
 * Turns the command line into a tunnel_device_options value, builds the program object and lets
 * tunnel_device_run do the work, whose result becomes the exit code. main zeroes the options
 * first, because a number or the home directory is written only when its option was given; what
 * stays at its start value then means not given. The parser reports a bad value and mostly goes
 * on, so one run can show several mistakes before the usage text. The program object starts zeroed
 * as well, which lets tunnel_device_free release it from whatever stage was reached.
 */
#include "tunnel_device.h"

#include <common/option_parser.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Ids start at 1 because the row with id 0 ends optionTable. A new option needs an id here, a name
// list, a row in the table, a read in tunnel_device_parse_args and a line in helpLines.
enum {
    OPTION_HELP = 1,
    OPTION_VERSION,
    OPTION_LOG_LEVEL,
    OPTION_SHOW_STATE,
    OPTION_HOME_DIR,
    OPTION_RANDOM_PORTS,
    OPTION_LOCAL_PORT,
    OPTION_P2P_PORT,
    OPTION_INIT,
    OPTION_DEMO_INIT,
    OPTION_LIMIT_CONNECTIONS,
    OPTION_LIMIT_FLOWS,
    OPTION_IDLE_TIMEOUT,
    OPTION_MAX_DATAGRAM_SIZE,
    OPTION_FRAGMENT_THRESHOLD,
};

namespace {

// Each list holds the long spelling of one option without its leading dashes and ends with NULL.
const char* const helpNames[] = {"help", NULL};
const char* const versionNames[] = {"version", NULL};
const char* const logLevelNames[] = {"log-level", NULL};
const char* const showStateNames[] = {"show-state", NULL};
const char* const homeDirNames[] = {"home-dir", NULL};
const char* const randomPortsNames[] = {"random-ports", NULL};
const char* const localPortNames[] = {"local-port", NULL};
const char* const p2pPortNames[] = {"p2p-port", NULL};
const char* const initNames[] = {"init", NULL};
const char* const demoInitNames[] = {"demo-init", NULL};
const char* const limitConnectionsNames[] = {"limit-connections", NULL};
const char* const limitFlowsNames[] = {"limit-flows", NULL};
const char* const idleTimeoutNames[] = {"idle-timeout", NULL};
const char* const maxDatagramSizeNames[] = {"max-datagram-size", NULL};
const char* const fragmentThresholdNames[] = {"fragment-threshold", NULL};

// Rows with OPTION_FLAG_ARGUMENT take a value. OPTION_FLAG_REPEAT stands on --limit-flows alone,
// the one option whose occurrences are read one by one; for the others only the presence or the
// first argument counts.
const struct option_entry optionTable[] = {
    {OPTION_HELP, 0, "h", helpNames},
    {OPTION_VERSION, 0, "v", versionNames},
    {OPTION_LOG_LEVEL, OPTION_FLAG_ARGUMENT, "", logLevelNames},
    {OPTION_SHOW_STATE, 0, "", showStateNames},
    {OPTION_HOME_DIR, OPTION_FLAG_ARGUMENT, "H", homeDirNames},
    {OPTION_RANDOM_PORTS, 0, "", randomPortsNames},
    {OPTION_LOCAL_PORT, OPTION_FLAG_ARGUMENT, "", localPortNames},
    {OPTION_P2P_PORT, OPTION_FLAG_ARGUMENT, "", p2pPortNames},
    {OPTION_INIT, 0, "", initNames},
    {OPTION_DEMO_INIT, 0, "", demoInitNames},
    {OPTION_LIMIT_CONNECTIONS, OPTION_FLAG_ARGUMENT, "", limitConnectionsNames},
    {OPTION_LIMIT_FLOWS, OPTION_FLAG_ARGUMENT | OPTION_FLAG_REPEAT, "", limitFlowsNames},
    {OPTION_IDLE_TIMEOUT, OPTION_FLAG_ARGUMENT, "", idleTimeoutNames},
    {OPTION_MAX_DATAGRAM_SIZE, OPTION_FLAG_ARGUMENT, "", maxDatagramSizeNames},
    {OPTION_FRAGMENT_THRESHOLD, OPTION_FLAG_ARGUMENT, "", fragmentThresholdNames},
    {0, 0, NULL, NULL},
};

// A non-empty decimal number consumed whole, from minimum to maximum.
bool parse_ranged(const char* text, unsigned long long minimum, unsigned long long maximum,
                  unsigned long long* value)
{
    // strtoull itself skips leading blanks and takes a sign, so " 5" would pass and "-1" would
    // wrap to a huge number. Asking for a digit first refuses both, and empty text too.
    if (text == NULL || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = NULL;
    // strtoull reports an overflow through errno but does not clear it, so an old error would make
    // a good number fail.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    // The test of *end catches trailing text: "80x" stops at the x and is refused although 80 was
    // read. The caller's value stays untouched on a refusal.
    if (errno != 0 || *end != 0 || v < minimum || v > maximum) {
        return false;
    }
    *value = v;
    return true;
}

// Splits at the last colon, so a type may hold colons itself: "a:b:5" gives the type "a:b" and the
// limit 5. The limit structure is written only after both halves have passed.
bool parse_flow_limit(const char* value, struct tunnel_device_flow_limit* limit)
{
    const char* colon = strrchr(value, ':');
    // Refuses a missing colon, an empty type such as ":5", and a type over 63 characters, as the
    // copy below needs one more byte for its terminator.
    if (colon == NULL || colon == value || (size_t)(colon - value) > 63) {
        return false;
    }
    unsigned long long number = 0;
    if (!parse_ranged(colon + 1, 0, 1000000, &number)) {
        return false;
    }
    memcpy(limit->type, value, (size_t)(colon - value));
    limit->type[colon - value] = 0;
    limit->limit = number;
    return true;
}

} // namespace

// The options must come in zeroed, with connectionLimit at -1. On false they can be partly filled,
// homeDir included, so the caller has to free homeDir on both outcomes.
bool tunnel_device_parse_args(int argc, char** argv, struct tunnel_device_options* options)
{
    struct option_result* result = option_parse(&argc, argv, optionTable);
    bool ok = true;
    options->help = option_count(result, OPTION_HELP) > 0;
    options->version = option_count(result, OPTION_VERSION) > 0;
    options->showState = option_count(result, OPTION_SHOW_STATE) > 0;
    options->randomPorts = option_count(result, OPTION_RANDOM_PORTS) > 0;
    options->demoInit = option_count(result, OPTION_DEMO_INIT) > 0;
    // --demo-init implies --init, so tunnel_device_run tests init alone and then picks the kind of
    // setup by demoInit.
    options->init = options->demoInit || option_count(result, OPTION_INIT) > 0;
    options->logLevel = "error";
    const char* text = NULL;
    if (option_first_argument(result, OPTION_LOG_LEVEL, &text) > 0 && text != NULL) {
        options->logLevel = text;
        if (strcmp(text, "error") != 0 && strcmp(text, "warn") != 0 && strcmp(text, "info") != 0 &&
            strcmp(text, "trace") != 0) {
            // Still used: the program then logs nothing of its own.
            printf("The log level %s is not valid\r\n", text);
            printf("Use --log-level error, warn, info or trace.\r\n");
        }
    }
    text = NULL;
    if (option_first_argument(result, OPTION_HOME_DIR, &text) > 0 && text != NULL) {
        // The copy belongs to the options, and main frees it on each of its ways out.
        options->homeDir = strdup(text);
    }
    // A port of 0 would mean "not given" and bind the default port, so a
    // port is 1 to 65535; --random-ports asks for any free one.
    struct {
        int id;
        uint16_t* port;
        const char* message;
    } ports[] = {
        {OPTION_LOCAL_PORT, &options->localPort, "Invalid --local-port %s, use a UDP port from 1 to 65535\r\n"},
        {OPTION_P2P_PORT, &options->p2pPort, "Invalid --p2p-port %s, use a UDP port from 1 to 65535\r\n"},
    };
    // A bad port, such as 0 or 70000, clears ok but does not end the loop, so the other port is
    // still checked. text is reset in each round to keep an absent option from showing the
    // argument before it.
    for (auto& p : ports) {
        text = NULL;
        if (option_first_argument(result, p.id, &text) > 0 && text != NULL) {
            unsigned long long value = 0;
            if (!parse_ranged(text, 1, 65535, &value)) {
                printf(p.message, text);
                ok = false;
            } else {
                *p.port = (uint16_t)value;
            }
        }
    }
    text = NULL;
    if (option_first_argument(result, OPTION_LIMIT_CONNECTIONS, &text) > 0 && text != NULL) {
        unsigned long long limit = 0;
        // The maximum keeps the cast to int below from turning negative, which would read as not
        // given. 0 is a real limit and is accepted.
        if (!parse_ranged(text, 0, INT_MAX, &limit)) {
            printf("Invalid --limit-connections %s, use 0 or more connections\r\n", text);
            ok = false;
        } else {
            options->connectionLimit = (int)limit;
        }
    }
    int flows = option_count(result, OPTION_LIMIT_FLOWS);
    for (int i = 0; i < flows; i++) {
        const char* value = option_argument(result, OPTION_LIMIT_FLOWS, i);
        // The count is tested before the parse, so no entry past the end of flowLimits is written.
        // The parser fills the next free slot, and the count moves on only after it succeeded, so
        // a refused value is never counted.
        if (options->flowLimitCount >= TUNNEL_DEVICE_MAX_FLOW_LIMITS ||
            !parse_flow_limit(value, &options->flowLimits[options->flowLimitCount])) {
            printf("Invalid --limit-flows %s, use <type>:<limit>\r\n", value);
            ok = false;
            break;
        }
        options->flowLimitCount++;
    }
    // These options start at 1, so a field left at 0 means that the option was not given. 65507 is
    // the most an IPv4 UDP datagram carries: 65535 less 20 bytes of IP header and 8 bytes of UDP
    // header.
    struct {
        int id;
        unsigned long long maximum;
        uint32_t* field;
        const char* message;
    } ranged[] = {
        {OPTION_IDLE_TIMEOUT, 86400, &options->idleTimeout, "Invalid --idle-timeout %s, use 1 to 86400 seconds\r\n"},
        {OPTION_MAX_DATAGRAM_SIZE, 65507, &options->maxDatagramSize,
         "Invalid --max-datagram-size %s, use 1 to 65507 bytes\r\n"},
        // What the device accepts: a larger one would pass here and only
        // fail once the home directory and the key have been made.
        {OPTION_FRAGMENT_THRESHOLD, 1423, &options->fragmentThreshold, "Invalid --fragment-threshold %s\r\n"},
    };
    for (auto& r : ranged) {
        text = NULL;
        if (option_first_argument(result, r.id, &text) > 0 && text != NULL) {
            unsigned long long value = 0;
            if (!parse_ranged(text, 1, r.maximum, &value)) {
                printf(r.message, text);
                ok = false;
            } else {
                *r.field = (uint32_t)value;
            }
        }
    }
    free(result);
    return ok;
}

// The ranges and defaults named here are plain text: a change to the tables above, or to the port
// print_banner falls back on, has to be repeated here.
static const char* const helpLines[] = {
    "Tunnel Device Help.",
    "",
    "Velto Rimo UDP tunnels are experimental: The protocol and this",
    "application can change in future releases without notice.",
    "",
    "# Arguments.",
    "  -h, --help          Print help",
    "  -v, --version       Print version",
    "  -H, --home-dir      Set alternative home dir, The default home dir is",
    "                      $XDG_CONFIG_HOME/velto/rimo (else $HOME/.config/velto/rimo)",
    "                      on linux and mac, and %APPDATA%\\velto\\rimo on windows",
    "      --log-level     Set the log level for the application the possible levels",
    "                      is error, warn, info and trace.",
    "      --random-ports  Bind the local and the p2p sockets to random UDP ports",
    "                      instead of the default UDP ports 5592 and 5593.",
    "      --local-port    Bind the local socket to a specific UDP port instead of",
    "                      the default UDP port 5592.",
    "      --p2p-port      Bind the p2p socket to a specific UDP port instead of the",
    "                      default UDP port 5593",
    "      --init          Interactively create configuration files for the udp tunnel.",
    "      --demo-init     Interactively initialize the UDP tunnel for demo purposes.",
    "                      This option should be used if a quick proof of concept needs",
    "                      to be made for demo purposes. This should not be used in a",
    "                      production setup.",
    "",
    "                      Below are several options which can be used to limit the memory",
    "                      usage of a device and to tune the udp tunnels.",
    "      --limit-connections",
    "                      Limit the max number of concurrent velto connections which a",
    "                      device accepts.",
    "      --limit-flows <type>:<limit>",
    "                      Limit the number of concurrent udp tunnel flows to services",
    "                      of a type. Repeat the option for several types. The device",
    "                      allows at most 32 flows in total.",
    "      --idle-timeout <seconds>",
    "                      Close a flow without traffic for this long, 1 to 86400",
    "                      seconds (default 120).",
    "      --max-datagram-size <bytes>",
    "                      The largest udp payload a flow carries, 1 to 65507 bytes",
    "                      (default 2048). A flow holds buffers of up to this size.",
    "      --fragment-threshold <bytes>",
    "                      The largest udp payload the device sends to a client in one",
    "                      packet, a larger payload is fragmented. 1 to 1423 bytes",
    "                      (default 1024).",
    "",
    "",
    "# Files",
    "",
    "The application uses several files. They are located in subfolders of",
    "the homedir: config, state and keys.",
    "",
    "The files are by default located in this folder on unix:",
    "`$XDG_CONFIG_HOME/velto/rimo`, or `$HOME/.config/velto/rimo` when XDG_CONFIG_HOME",
    "is not an absolute path, and this on Windows `%APPDATA%\\velto\\rimo`, the folder the",
    "tunnel client uses too. The location can",
    "be overriden by the home-dir option. In this case basefolder is",
    "`${home-dir}`.",
    "",
    "## `config/device.json`",
    "",
    "A configuration file containing the configuration for the device. This",
    "includes the product id, device id and the host names of servers.",
    "",
    "The format of the json file is",
    "```",
    "{",
    "  \"ProductId\": \"pr-abcd1234\",",
    "  \"DeviceId\": \"de-abcd1234\",",
    "  \"Server\": \"optional server hostname\",",
    "  \"ServerPort\": \"optional port number for the server\"",
    "}",
    "```",
    "",
    "The `ProductId` in the configuration is the product which is",
    "configured for the group of devices. The product id is found in the cloud",
    "console.",
    "",
    "The `DeviceId` is the device id for this specific device. This device",
    "id found in the cloud console.",
    "",
    "The `Server` is an optional hostname of the server the device uses. If",
    "not set, the default server is used.",
    "",
    "## `config/tunnel_device_iam_config.json`",
    "",
    "The `tunnel_device_iam_config.json` is an IAM policies file which",
    "contains the policies and roles used by the system.",
    "",
    "Read more about the IAM module on https://docs.velto.net/iam.",
    "",
    "## `state/tunnel_device_iam_state.json`",
    "",
    "A file containing the state of the application, this file is written",
    "by the application. A custom state file can be added to devices in",
    "production such that the devices comes e.g. with some default state.",
    "",
    "## `config/tunnel_device_services.json`",
    "",
    "The udp services the device offers, see the README.",
    "",
    "## `keys/device.key`",
    "",
    "The device key file is created if it does not exist.",
    "",
    "END OF GENERIC HELP",
};

void usage(void)
{
    for (const char* line : helpLines) {
        // The line is an argument and not the format, since some lines hold percent signs, as in
        // %APPDATA%.
        printf("%s\n", line);
    }
}

// Works on a program at any stage, as fields never set are still zero. run_with_iam clears
// iamState and iamConfig once the IAM module has taken them, so they are not freed twice. The
// futures go before the device they were made from.
static void tunnel_device_free(struct tunnel_device* program)
{
    free(program->deviceConfigFile);
    free(program->iamStateFile);
    free(program->iamConfigFile);
    free(program->servicesFile);
    free(program->privateKeyFile);
    udp_tunnel_services_free(&program->services);
    device_config_deinit(&program->deviceConfig);
    vm_iam_state_free(program->iamState);
    vm_iam_configuration_free(program->iamConfig);
    velto_device_future_free(program->startFuture);
    velto_device_future_free(program->closeFuture);
    velto_device_free(program->device);
    free(program);
}

int main(int argc, char** argv)
{
    // Into a pipe or a file stdout would otherwise be buffered in blocks, and the banner would
    // show up late.
    setvbuf(stdout, NULL, _IONBF, 0);
    struct tunnel_device_options options;
    memset(&options, 0, sizeof(options));
    // A user can ask for a limit of 0 connections, so not given needs the value -1;
    // configure_network then leaves the device's own limit alone.
    options.connectionLimit = -1;
    if (!tunnel_device_parse_args(argc, argv, &options)) {
        printf("Could not parse arguments.\r\n");
        usage();
        free(options.homeDir);
        return 1;
    }
    struct tunnel_device* program = (struct tunnel_device*)calloc(1, sizeof(struct tunnel_device));
    if (program == NULL) {
        free(options.homeDir);
        return 1;
    }
    // The list must be valid before anything can fail, because tunnel_device_free hands it to
    // udp_tunnel_services_free even when no service was loaded.
    vu_llist_init(&program->services);
    program->device = velto_device_new();
    program->startFuture = program->device != NULL ? velto_device_future_new(program->device) : NULL;
    program->closeFuture = program->device != NULL ? velto_device_future_new(program->device) : NULL;
    program->iamConfig = vm_iam_configuration_new();
    program->iamState = vm_iam_state_new();
    file_ops_init_posix(&program->fileOps);
    bool ok = false;
    // If one of the objects could not be made, the run is skipped and the exit code is 1; those
    // that were made are still released below.
    if (program->device != NULL && program->startFuture != NULL && program->closeFuture != NULL &&
        program->iamConfig != NULL && program->iamState != NULL) {
        ok = tunnel_device_run(&options, program);
    }
    tunnel_device_free(program);
    free(options.homeDir);
    // Help, version and a finished setup count as success and exit with 0, like a device that
    // started and later closed.
    return ok ? 0 : 1;
}
