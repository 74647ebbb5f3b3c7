#pragma once
// libcoap's example server and client (their OpenSSL builds), the reference
// of the CoAP comparisons: the server has a certificate from a CA of this
// run and asks for and checks the client's against the same CA; the client
// presents one from that CA and checks the server's. Each is pinned to the
// CPUs it is given.

#include <bench_cpus.hpp>
#include <bench_processes.hpp>
#include <testing/child_process.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace velto_bench {

struct LibcoapServer {
    std::string dir;
    uint16_t port = 0;  // plain CoAP; DTLS on the next port
    pid_t pid = -1;
    bool ready = false;
    std::string why;
    std::vector<int> clientCpus;
    std::unique_ptr<velto_test::ChildProcess> process;

    // A resource of blobBytes bytes is stored as "example_data" when blobBytes > 0.
    // With dynamicResources, store() may add that many more.
    LibcoapServer(const std::vector<int>& serverCpus, std::vector<int> clientCpusIn, size_t blobBytes,
                  uint16_t firstPort = 41000, int dynamicResources = 0)
        : clientCpus(std::move(clientCpusIn))
    {
        if (!have("coap-server-openssl") || !have("coap-client-openssl") || !have("openssl")) {
            why = "libcoap's OpenSSL programs or openssl are not installed";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            why = "no temp folder";
            return;
        }
        dir = pattern;
        if (!makePki()) {
            why = "openssl could not make the P-256 CA and certificates";
            return;
        }
        // The server takes a port for plain CoAP and the next for DTLS, and
        // bound to port 0 it would take port 1 for DTLS; so pairs are tried
        // from firstPort on. One that another program holds makes it end
        // ("no context available") or go without DTLS ("cannot create DTLS
        // endpoint"), and the next pair is tried, a bounded number of times.
        for (int attempt = 0; attempt < 20 && !ready; attempt++) {
            port = (uint16_t)(firstPort + 2 * attempt);
            std::vector<std::string> command = {"coap-server-openssl", "-A", "127.0.0.1", "-p", std::to_string(port),
                                                "-c", file("server.pem"), "-j", file("server.key"), "-C",
                                                file("ca.pem"), "-v", "3"};
            if (dynamicResources > 0) {
                command.insert(command.end(), {"-d", std::to_string(dynamicResources)});
            }
            process = std::make_unique<velto_test::ChildProcess>(
                pinnedCommand(serverCpus, command),
                velto_test::ChildOptions{.outputFile = file("server.log"), .stopSignal = SIGTERM});
            ready = bound();
        }
        if (!ready) {
            process.reset();
            port = 0;
            why = "coap-server-openssl does not answer on any port it was given";
            return;
        }
        pid = process->pid();
        if (blobBytes > 0 && !store("example_data", blobBytes)) {
            ready = false;
            why = "the resource could not be stored";
        }
    }
    ~LibcoapServer()
    {
        process.reset();
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
    LibcoapServer(const LibcoapServer&) = delete;
    LibcoapServer& operator=(const LibcoapServer&) = delete;

    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Whether the server just started holds both its ports: it answers a
    // plain request, still runs and said nothing of an endpoint it could not
    // make.
    bool bound()
    {
        // One whose port is taken ends at once; a request to that port would
        // wait its whole timeout.
        if (process->waitExit(std::chrono::milliseconds(100))) {
            return false;
        }
        bool answered = false;
        for (int i = 0; i < 100 && !answered && !process->exited(); i++) {
            answered = run(clientCommand({"coap://" + url("")})) == 0;
            if (!answered) {
                usleep(20000);
            }
        }
        std::ifstream log(file("server.log"));
        const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return answered && !process->exited() && said.find("cannot create") == std::string::npos;
    }
    // Stores a resource of that many bytes under the name, over DTLS.
    bool store(const std::string& name, size_t bytes)
    {
        std::ofstream(file("blob"), std::ios::binary) << std::string(bytes, 'b');
        return run(clientCommand({"-m", "put", "-b", "1024", "-f", file("blob"), secureUrl(name)})) == 0;
    }
    bool makePki()
    {
        auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
        const std::string d = dir;
        bool ok = sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ca.key") &&
                  sh("openssl req -new -x509 -key " + d + "/ca.key -out " + d +
                     "/ca.pem -days 1 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE");
        for (const char* who : {"server", "client"}) {
            std::string base = d + "/" + who;
            ok = ok && sh("openssl ecparam -name prime256v1 -genkey -noout -out " + base + ".key") &&
                 sh("openssl req -new -key " + base + ".key -out " + base + ".csr -subj /CN=" +
                    (std::string(who) == "server" ? "127.0.0.1" : "bench-client")) &&
                 sh("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                    "/ca.key -CAcreateserial -days 1 -out " + base + ".pem");
        }
        return ok;
    }
    std::string url(const std::string& path) { return "127.0.0.1:" + std::to_string(port) + "/" + path; }
    std::string secureUrl(const std::string& path)
    {
        return "coaps://127.0.0.1:" + std::to_string(port + 1) + "/" + path;
    }
    // The client, pinned to the client's CPUs, with its certificate and the CA.
    std::vector<std::string> clientCommand(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"coap-client-openssl", "-B", "10",    "-o", file("out"),
                                         "-c", file("client.pem"), "-j", file("client.key"), "-C", file("ca.pem")};
        argv.insert(argv.end(), args.begin(), args.end());
        return pinnedCommand(clientCpus, argv);
    }
};

}  // namespace velto_bench
