/*
 * Turns the services file, a JSON array, into a list of udp_tunnel_service structs, and writes
 * that array from a default or from console answers. Loading first makes the default file when
 * none exists, then parses what is on disk; a false result can still leave services in the
 * caller's list, which udp_tunnel_services_free empties. The writing side collects
 * udp_tunnel_service_json objects in a cJSON array, saves it through udp_tunnel_services_write and
 * then deletes it. Objects added to the array belong to it, so that one delete releases them too.
 */
#include "udp_tunnel_services.h"

#include "app_log.h"
#include "json_config.h"
#include "prompt.h"

#include <platform/vp_allocator.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* LOG_MODULE = "services";

static const struct vp_allocator systemAllocator = {&vp_default_calloc, &vp_default_free};

// Also takes a service that is only partly filled, since free() accepts NULL; the metadata map
// must have been initialised, though.
static void service_free(struct udp_tunnel_service* service)
{
    free(service->id);
    free(service->type);
    free(service->host);
    vu_string_map_deinit(&service->metadata);
    free(service);
}

void udp_tunnel_services_free(struct vu_llist* services)
{
    VU_LLIST_FOREACH(struct udp_tunnel_service, service, services)
    {
        // The list node is a member of the service, so it has to be unlinked before the memory
        // around it is freed.
        vu_llist_erase_node(&service->node);
        service_free(service);
    }
}

// The caller owns the result until it is added to an array. The empty Metadata object is what
// ask_metadata later looks up and fills.
cJSON* udp_tunnel_service_json(const char* id, const char* type, const char* host, int port)
{
    cJSON* s = cJSON_CreateObject();
    cJSON_AddStringToObject(s, "Id", id);
    cJSON_AddStringToObject(s, "Type", type);
    cJSON_AddStringToObject(s, "Host", host);
    cJSON_AddNumberToObject(s, "Port", port);
    cJSON_AddObjectToObject(s, "Metadata");
    return s;
}

// The list stays with the caller, who deletes it whether or not the save worked.
bool udp_tunnel_services_write(struct file_ops* ops, const char* path, cJSON* list)
{
    return json_config_save(ops, path, list);
}

bool udp_tunnel_services_create_default(struct file_ops* ops, const char* path)
{
    cJSON* list = cJSON_CreateArray();
    cJSON_AddItemToArray(list, udp_tunnel_service_json("unreal", "unreal", "127.0.0.1", 7777));
    bool ok = udp_tunnel_services_write(ops, path, list);
    cJSON_Delete(list);
    return ok;
}

// Stops at the first bad entry. Services before it have already been appended and stay in the
// list: with a fault in the third entry, two remain for the caller to free.
static bool parse_services(struct vu_llist* services, cJSON* json, const char* path, struct vu_logger* logger)
{
    if (!cJSON_IsArray(json)) {
        APP_LOG_ERROR(logger, LOG_MODULE, "The configuration needs to be an array of services");
        return false;
    }
    cJSON* item;
    cJSON_ArrayForEach(item, json)
    {
        cJSON* id = cJSON_GetObjectItem(item, "Id");
        cJSON* type = cJSON_GetObjectItem(item, "Type");
        cJSON* host = cJSON_GetObjectItem(item, "Host");
        cJSON* port = cJSON_GetObjectItem(item, "Port");
        // The cJSON type checks are false for NULL, so a missing member and one of the wrong type
        // are refused alike. cJSON_GetObjectItem ignores case, so "id" is accepted for "Id".
        if (!cJSON_IsObject(item) || !cJSON_IsString(id) || !cJSON_IsString(type) || !cJSON_IsString(host) ||
            !cJSON_IsNumber(port)) {
            APP_LOG_ERROR(logger, LOG_MODULE, "Invalid service definition. Missing one of Id, Type, Host or Port");
            return false;
        }
        uint16_t portNumber = 0;
        if (!json_config_port(port, path, "Port", id->valuestring, &portNumber, logger)) {
            return false;
        }
        struct udp_tunnel_service* service = (struct udp_tunnel_service*)calloc(1, sizeof(*service));
        if (service == NULL) {
            return false;
        }
        // Comes before the string copies because service_free deinitialises the map when one of
        // them fails.
        vu_string_map_init(&service->metadata, &systemAllocator);
        service->id = strdup(id->valuestring);
        service->type = strdup(type->valuestring);
        service->host = strdup(host->valuestring);
        service->port = portNumber;
        if (service->id == NULL || service->type == NULL || service->host == NULL) {
            service_free(service);
            return false;
        }
        cJSON* metadata = cJSON_GetObjectItem(item, "Metadata");
        if (cJSON_IsObject(metadata)) {
            cJSON* entry;
            cJSON_ArrayForEach(entry, metadata)
            {
                // Unlike a fault in the four required members, a metadata value that is not a
                // string costs only that entry; the service is still loaded.
                if (!cJSON_IsString(entry)) {
                    APP_LOG_WARN(logger, LOG_MODULE, "Service %s has a non-string metadata value for key %s",
                                 service->id, entry->string);
                    continue;
                }
                vu_string_map_insert(&service->metadata, entry->string, entry->valuestring);
            }
        }
        // Appended only once complete, so the list never holds a service without its strings.
        vu_llist_append(services, &service->node, service);
    }
    return true;
}

bool udp_tunnel_services_load_or_create(struct vu_llist* services, struct file_ops* ops, const char* path,
                                        struct vu_logger* logger)
{
    // An existing file is never replaced here, even when it turns out not to parse; the default is
    // written only if there is none.
    if (!file_exists(ops, path) && !udp_tunnel_services_create_default(ops, path)) {
        APP_LOG_ERROR(logger, LOG_MODULE, "Cannot create default services file");
        return false;
    }
    cJSON* json = NULL;
    if (!json_config_load(ops, path, &json, logger)) {
        return false;
    }
    bool ok = parse_services(services, json, path, logger);
    cJSON_Delete(json);
    if (!ok) {
        APP_LOG_ERROR(logger, LOG_MODULE,
                      "Cannot parse services from json. Use this format: [ {\"Id\": \"...\", \"Type\": \"...\", "
                      "\"Host\": \"...\", \"Port\": 4242 } ]");
    }
    return ok;
}

// False means that the input ended. Pairs entered until then are already in the service object,
// and the caller drops them with the whole list.
static bool ask_metadata(cJSON* service)
{
    printf("Service metadata is a map of strings to strings that a client can retrieve using COAP.\r\n");
    bool more = false;
    if (!prompt_yes_no("Do you want to add metadata to this service?", &more)) {
        return false;
    }
    cJSON* metadata = cJSON_GetObjectItem(service, "Metadata");
    while (more) {
        char key[20];
        char value[20];
        if (!prompt_nonempty("Metadata entry key", key, sizeof(key)) ||
            !prompt_nonempty("Metadata entry value", value, sizeof(value))) {
            return false;
        }
        // cJSON_AddStringToObject appends without looking for the same key, so an earlier value is
        // removed first: a=1 followed by a=2 leaves only a=2. The match is case-sensitive, so "A"
        // and "a" are separate entries.
        cJSON_DeleteItemFromObjectCaseSensitive(metadata, key);
        cJSON_AddStringToObject(metadata, key, value);
        if (!prompt_yes_no("Do you want to add another key-value pair?", &more)) {
            return false;
        }
    }
    return true;
}

bool udp_tunnel_services_create_interactive(struct file_ops* ops, const char* path)
{
    printf("The default service configuration enables the service unreal of type unreal at 127.0.0.1:7777\r\n");
    bool custom = false;
    if (!prompt_yes_no("Do you want to create a custom services configuration?", &custom)) {
        prompt_report_end_of_input();
        return false;
    }
    if (!custom) {
        printf("Use default services\r\n");
        return udp_tunnel_services_create_default(ops, path);
    }
    printf("Each UDP Tunnel Service requires a unique ID and the host and UDP port the service should connect "
           "to\r\n");
    cJSON* list = cJSON_CreateArray();
    bool another = true;
    bool answered = true;
    while (another && answered) {
        char id[21];
        char host[21];
        int port = 0;
        // The && chain stops at the first question left unanswered, so the user is not asked the
        // rest on a closed input.
        answered = prompt_nonempty("Service ID (max 20 characters)", id, sizeof(id)) &&
                   prompt_nonempty("Service Host (max 20 characters)", host, sizeof(host)) &&
                   prompt_number("Service Port", 65535, &port);
        if (!answered) {
            break;
        }
        // The ID serves as the type as well: the answer "game" gives both Id and Type "game".
        cJSON* service = udp_tunnel_service_json(id, id, host, port);
        // Added before the metadata questions, so the array already owns the service if the input
        // ends during them. The pointer stays usable because the array links to this same object.
        cJSON_AddItemToArray(list, service);
        answered = ask_metadata(service) && prompt_yes_no("Do you want to add another service?", &another);
    }
    bool ok = false;
    // Without all the answers nothing is saved, not even the services completed so far, and a file
    // already at the path is left as it was.
    if (!answered) {
        prompt_report_end_of_input();
    } else {
        ok = udp_tunnel_services_write(ops, path, list);
    }
    cJSON_Delete(list);
    return ok;
}
