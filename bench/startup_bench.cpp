// Start-up and idle cost of the program against the floor: a bare GTK 3 +
// WebKitGTK window that loads one page from a custom scheme (bench/floor),
// both on one private Xvfb + openbox with a session bus of their own, 3 rounds
// taken in turn. For each: the time from the start to ready (the floor's page
// loaded; the program's front end closing its splash), the CPU seconds of the
// whole process tree (web and network processes included) in the first 15 s,
// its idle CPU from 15 s to 45 s as a share of one core, and its tree PSS at
// 45 s. Medians are printed side by side with their ratio program / floor.
// The program runs with DEBUG logging, so app.log carries its start phases
// ("[startup] <phase>: <ms> ms ..."); their medians are printed beside the
// floor's page load. QVX_STARTUP_BENCH_ROUNDS sets the number of rounds;
// QVX_STARTUP_BENCH_PROGRAM measures another build of the program (an earlier one).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "child_process.hpp"
#include "x11_session.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qvx::bench::percentile;
using qvx::desktop_test::Environment;

namespace {

constexpr int kDefaultRounds = 3;
constexpr auto kCpuWindow = 15s;   // CPU to this long after the start
constexpr auto kIdleWindow = 30s;  // then idle CPU over this long

struct Figures {
    double ready_s = 0;
    double cpu_to_15_s = 0;
    double idle_percent = 0;
    double pss_mib = 0;
    std::vector<std::pair<std::string, double>> phases;  // in the order logged, ms since exec
};

int round_count() {
    const char* value = std::getenv("QVX_STARTUP_BENCH_ROUNDS");
    const int n = value ? std::atoi(value) : 0;
    return n > 0 ? n : kDefaultRounds;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<pid_t> tree_of(pid_t root) {
    auto tree = qvx::desktop_test::descendants_of(root);
    tree.push_back(root);
    return tree;
}

// utime + stime of the live processes and cutime + cstime of the children they reaped.
double tree_cpu_seconds(pid_t root) {
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (pid_t pid : tree_of(root)) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string word; fields >> word && f.size() < 15;) f.push_back(word);
        if (f.size() < 15) continue;
        // After the name: state(0) ppid ... utime(11) stime(12) cutime(13) cstime(14).
        for (int i : {11, 12, 13, 14}) total += std::stod(f[i]) / ticks;
    }
    return total;
}

double tree_pss_mib(pid_t root) {
    double kib = 0;
    for (pid_t pid : tree_of(root)) {
        std::istringstream rollup(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        for (std::string line; std::getline(rollup, line);) {
            if (line.rfind("Pss:", 0) == 0) {
                kib += std::stod(line.substr(4));
                break;
            }
        }
    }
    return kib / 1024.0;
}

// The "[startup] <phase>: <ms> ms (+<ms> ms)" lines of an app.log.
std::vector<std::pair<std::string, double>> start_phases_in(const std::string& log) {
    std::vector<std::pair<std::string, double>> phases;
    const std::string marker = "[startup] ";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const auto colon = line.rfind(": ");  // phase names may hold ": " themselves
        if (colon == std::string::npos) continue;
        try {
            phases.emplace_back(line.substr(at + marker.size(), colon - at - marker.size()),
                                std::stod(line.substr(colon + 2)));
        } catch (const std::exception&) {
        }
    }
    return phases;
}

// The program's DEBUG lines on, for its start-phase lines.
void enable_debug_logging(const fs::path& settings_path) {
    auto settings = nlohmann::json::parse(read_text(settings_path), nullptr, false);
    if (!settings.is_object()) throw std::runtime_error("cannot read " + settings_path.string());
    settings["logging"]["debug"] = true;
    std::ofstream(settings_path, std::ios::binary | std::ios::trunc) << settings.dump(2);
}

void reap_orphans() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

struct Subject {
    std::string name;
    std::vector<std::string> argv;
    std::function<void()> before_start;  // clears what ready() looks at
    std::function<bool()> ready;
    std::optional<fs::path> log;  // where its start phases are logged
};

Figures measure(const Subject& subject, qvx::x11_test::X11Session& session, const Environment& env, bool warm_up) {
    subject.before_start();
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = qvx::desktop_test::spawn_child({subject.argv, env, session.dir() / (subject.name + ".log"), {}});
    Figures figures;
    if (!qvx::x11_test::wait_until(subject.ready, 120s, 5ms)) {
        qvx::desktop_test::stop_group(pid, 5s);
        throw std::runtime_error(subject.name + " did not become ready; see " +
                                 (session.dir() / (subject.name + ".log")).string());
    }
    figures.ready_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (warm_up) {
        std::this_thread::sleep_for(3s);
    } else {
        std::this_thread::sleep_until(start + kCpuWindow);
        figures.cpu_to_15_s = tree_cpu_seconds(pid);
        std::this_thread::sleep_until(start + kCpuWindow + kIdleWindow);
        const double idle_cpu = tree_cpu_seconds(pid) - figures.cpu_to_15_s;
        figures.idle_percent = 100.0 * idle_cpu / std::chrono::duration<double>(kIdleWindow).count();
        figures.pss_mib = tree_pss_mib(pid);
        if (subject.log) figures.phases = start_phases_in(read_text(*subject.log));
    }
    qvx::desktop_test::stop_group(pid, 5s);
    qvx::x11_test::wait_until([&] { return qvx::desktop_test::descendants_of(pid).empty(); }, 10s, 50ms);
    reap_orphans();
    return figures;
}

double median_of(const std::vector<Figures>& rounds, double Figures::*field) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    return percentile(values, 0.5);
}

}  // namespace

int main() try {
    qvx::x11_test::X11Session session;
    Environment env;
    for (const auto& entry : session.env())
        if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0)
            env.push_back(entry);
    // A bus of their own, as a desktop session has.
    const auto bus = qvx::desktop_test::start_private_session_bus(session.dir(), env, 30s);
    if (bus.address.empty()) throw std::runtime_error("dbus-daemon did not report its address");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address);
    const fs::path home = session.dir() / "home";
    const fs::path floor_output = session.dir() / "floor.log";
    const fs::path app_log = home / ".quorvalentix" / "app.log";

    const Subject floor{"floor",
                        {QVX_BENCH_FLOOR_PROGRAM},
                        [&] { fs::remove(floor_output); },
                        [&] { return read_text(floor_output).find("ready\n") != std::string::npos; }};
    const char* other_program = std::getenv("QVX_STARTUP_BENCH_PROGRAM");
    const std::string program_path = other_program && *other_program ? other_program : QVX_BENCH_PROGRAM;
    const Subject program{"program",
                          {program_path},
                          [&] { fs::remove(app_log); },
                          [&] { return read_text(app_log).find("[close_splash] called") != std::string::npos; },
                          app_log};

    std::printf("start-up and idle: %s\n  against the floor %s\n", program_path.c_str(), QVX_BENCH_FLOOR_PROGRAM);
    std::fflush(stdout);
    // An unmeasured start of each: the program seeds its data folder, both fill the font and shader caches.
    (void)measure(floor, session, env, true);
    (void)measure(program, session, env, true);
    enable_debug_logging(home / ".quorvalentix" / "settings.json");

    const int rounds = round_count();
    std::vector<Figures> floors, programs;
    for (int round = 0; round < rounds; ++round) {
        // In turn, so a change of load on the machine falls on both.
        const bool floor_first = round % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool is_floor = (k == 0) == floor_first;
            Figures f = measure(is_floor ? floor : program, session, env, false);
            (is_floor ? floors : programs).push_back(f);
            std::printf("  round %d %-8s ready %.2f s, CPU to 15 s %.2f s, idle CPU %.2f %%, PSS %.0f MiB\n",
                        round + 1, is_floor ? "floor" : "program", f.ready_s, f.cpu_to_15_s, f.idle_percent,
                        f.pss_mib);
            std::fflush(stdout);
        }
    }

    struct Row {
        const char* label;
        double Figures::*field;
        const char* format;
    };
    const Row rows[] = {
        {"time to ready (s)", &Figures::ready_s, "%12.2f"},
        {"CPU to 15 s after start (s)", &Figures::cpu_to_15_s, "%12.2f"},
        {"idle CPU over 30 s (% of a core)", &Figures::idle_percent, "%12.2f"},
        {"tree PSS (MiB)", &Figures::pss_mib, "%12.0f"},
    };
    std::printf("\nmedian of %d rounds                   program  bare window  program / bare\n", rounds);
    for (const auto& row : rows) {
        const double p = median_of(programs, row.field);
        const double f = median_of(floors, row.field);
        std::printf("  %-33s", row.label);
        std::printf(row.format, p);
        std::printf(row.format, f);
        if (f > 0) {
            std::printf("%14.2fx\n", p / f);
        } else {
            std::printf("%15s\n", "-");
        }
    }

    // Each phase's median time since exec and its median step from the phase before.
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> at, step;
    for (auto r : programs) {
        std::stable_sort(r.phases.begin(), r.phases.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        double previous = 0;
        for (const auto& [phase, ms] : r.phases) {
            if (!at.count(phase)) order.push_back(phase);
            at[phase].push_back(ms);
            step[phase].push_back(ms - previous);
            previous = ms;
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        return percentile(at[a], 0.5) < percentile(at[b], 0.5);
    });
    const double floor_ms = 1000.0 * median_of(floors, &Figures::ready_s);
    std::printf("\nprogram start phases, median of %d rounds (ms since exec)   at    step  at / bare page load\n",
                rounds);
    for (const auto& phase : order) {
        const double a = percentile(at[phase], 0.5);
        std::printf("  %-52s%8.0f%8.0f%10.2fx\n", phase.c_str(), a, percentile(step[phase], 0.5),
                    floor_ms > 0 ? a / floor_ms : 0.0);
    }
    std::printf("  %-52s%8.0f\n", "bare web view: page loaded", floor_ms);
    qvx::desktop_test::stop_group(bus.pid, 2s);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
}
