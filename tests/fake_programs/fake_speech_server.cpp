// A stand-in speech server for the manager's tests. It takes the server's command line and
// reads what to do from the first line of its --model file:
//   healthy-after MS      /health answers 503 until MS ms after the start, then 200
//   unhealthy             /health answers 503 for ever
//   exit CODE after MS    ends with exit code CODE after MS ms (never healthy)
//   crash after MS        aborts after MS ms
//   no-listen             never opens its port
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string model;
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--model") model = argv[i + 1];
        if (a == "--port") port = std::atoi(argv[i + 1]);
    }
    std::ifstream in(model);
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    const auto start = std::chrono::steady_clock::now();
    long healthy_after = -1;
    if (verb == "healthy-after") words >> healthy_after;
    if (verb == "exit" || verb == "crash") {
        int code = 0;
        std::string after;
        long ms = 0;
        if (verb == "exit") words >> code;
        words >> after >> ms;
        std::thread([=] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (verb == "crash") std::abort();
            std::_Exit(code);
        }).detach();
    }
    if (verb == "no-listen") {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    httplib::Server server;
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (healthy_after >= 0 && elapsed.count() >= healthy_after) {
            res.set_content("{\"status\":\"ok\"}", "application/json");
        } else {
            res.status = 503;
            res.set_content("{\"status\":\"loading model\"}", "application/json");
        }
    });
    server.Post("/inference", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"text\":\"fake\"}", "application/json");
    });
    server.listen("127.0.0.1", port);
    return 0;
}
