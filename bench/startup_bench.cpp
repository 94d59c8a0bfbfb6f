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
// floor's page load, and the CPU to 15 s of each kind of process of its tree (the program
// itself, its WebKit web processes, the network process). QVX_STARTUP_BENCH_ROUNDS sets the
// number of rounds; QVX_STARTUP_BENCH_PROGRAM measures another build of the program instead;
// QVX_STARTUP_BENCH_BEFORE measures an earlier build too, in turn with the two others in the
// same run, and prints its figures beside the program's.
// What the overlays cost: the program also runs with QVX_OVERLAY_PREWARM=0 (its main window
// only, every overlay left to its first use) in the same rounds; its tree PSS and web process
// count at 45 s are printed beside the program's, whose six overlay windows have been made and
// their pages loaded by then (each PSS is read once the log says the pre-warm is done or off).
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
    std::map<std::string, double> cpu_by_kind;           // CPU to 15 s per kind of process
    int web_processes = 0;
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

// The CPU to now of each kind of process in the tree: "program" (the root), "web processes",
// "network process", "other"; and how many web processes there are.
std::map<std::string, double> tree_cpu_by_kind(pid_t root, int& web_processes) {
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::map<std::string, double> kinds;
    web_processes = 0;
    for (pid_t pid : tree_of(root)) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string word; fields >> word && f.size() < 15;) f.push_back(word);
        if (f.size() < 15) continue;
        double cpu = 0;
        for (int i : {11, 12, 13, 14}) cpu += std::stod(f[i]) / ticks;
        std::string kind = "other";
        if (pid == root) kind = "program";
        else if (name.rfind("WebKitWebProces", 0) == 0) kind = "web processes", ++web_processes;
        else if (name.rfind("WebKitNetworkPr", 0) == 0) kind = "network process";
        kinds[kind] += cpu;
    }
    return kinds;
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
    std::function<bool()> settled = {};  // holds before its PSS is read (none: at once)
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
        figures.cpu_by_kind = tree_cpu_by_kind(pid, figures.web_processes);
        std::this_thread::sleep_until(start + kCpuWindow + kIdleWindow);
        const double idle_cpu = tree_cpu_seconds(pid) - figures.cpu_to_15_s;
        figures.idle_percent = 100.0 * idle_cpu / std::chrono::duration<double>(kIdleWindow).count();
        if (subject.settled && !qvx::x11_test::wait_until(subject.settled, 60s, 50ms)) {
            qvx::desktop_test::stop_group(pid, 5s);
            throw std::runtime_error(subject.name + " did not settle; see " +
                                     (session.dir() / (subject.name + ".log")).string());
        }
        figures.pss_mib = tree_pss_mib(pid);
        if (subject.settled) (void)tree_cpu_by_kind(pid, figures.web_processes);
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
    auto logged = [](const fs::path& log, const char* line) {
        return [log, line] { return read_text(log).find(line) != std::string::npos; };
    };
    const Subject program{"program",
                          {program_path},
                          [&] { fs::remove(app_log); },
                          logged(app_log, "[close_splash] called"),
                          app_log,
                          logged(app_log, "Overlay windows pre-warmed")};
    // The same program with its main window only: the overlays wait for their first use.
    const Subject main_only{"main only",
                            {program_path},
                            [&] { fs::remove(app_log); },
                            logged(app_log, "[close_splash] called"),
                            app_log,
                            logged(app_log, "Overlay pre-warm switched off")};
    Environment main_only_env = env;
    main_only_env.push_back("QVX_OVERLAY_PREWARM=0");

    const char* before_path = std::getenv("QVX_STARTUP_BENCH_BEFORE");
    const bool with_before = before_path && *before_path;
    // The earlier build gets a home of its own, so neither reads the other's data folder.
    const fs::path before_home = session.dir() / "home-before";
    const fs::path before_log = before_home / ".quorvalentix" / "app.log";
    Environment before_env;
    for (const auto& entry : env)
        before_env.push_back(entry.rfind("HOME=", 0) == 0 ? "HOME=" + before_home.string() : entry);
    const Subject before{"before",
                         {with_before ? before_path : ""},
                         [&] { fs::remove(before_log); },
                         [&] { return read_text(before_log).find("[close_splash] called") != std::string::npos; },
                         before_log};

    std::printf("start-up and idle: %s\n  against the floor %s\n", program_path.c_str(), QVX_BENCH_FLOOR_PROGRAM);
    if (with_before) std::printf("  and the earlier build %s in the same rounds\n", before_path);
    std::fflush(stdout);
    // An unmeasured start of each: the program seeds its data folder, both fill the font and shader caches.
    (void)measure(floor, session, env, true);
    (void)measure(program, session, env, true);
    enable_debug_logging(home / ".quorvalentix" / "settings.json");
    if (with_before) {
        fs::create_directories(before_home);
        (void)measure(before, session, before_env, true);
        enable_debug_logging(before_home / ".quorvalentix" / "settings.json");
    }

    const int rounds = round_count();
    std::vector<const Subject*> subjects{&floor, &program, &main_only};
    if (with_before) subjects.push_back(&before);
    std::map<const Subject*, std::vector<Figures>> figures_of;
    for (int round = 0; round < rounds; ++round) {
        // In turn, so a change of load on the machine falls on all of them.
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            const Subject* subject = subjects[(k + static_cast<std::size_t>(round)) % subjects.size()];
            const Environment& subject_env = subject == &before ? before_env : subject == &main_only ? main_only_env : env;
            Figures f = measure(*subject, session, subject_env, false);
            figures_of[subject].push_back(f);
            std::printf("  round %d %-9s ready %.2f s, CPU to 15 s %.2f s, idle CPU %.2f %%, PSS %.0f MiB\n",
                        round + 1, subject->name.c_str(), f.ready_s, f.cpu_to_15_s, f.idle_percent, f.pss_mib);
            std::fflush(stdout);
        }
    }
    const std::vector<Figures>& floors = figures_of[&floor];
    const std::vector<Figures>& programs = figures_of[&program];
    const std::vector<Figures>& befores = figures_of[&before];
    const std::vector<Figures>& main_onlys = figures_of[&main_only];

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
    std::printf("\nmedian of %d rounds                   program%s  bare window  program / bare%s\n", rounds,
                with_before ? "      before" : "", with_before ? "  before / bare" : "");
    for (const auto& row : rows) {
        const double p = median_of(programs, row.field);
        const double f = median_of(floors, row.field);
        std::printf("  %-33s", row.label);
        std::printf(row.format, p);
        if (with_before) std::printf(row.format, median_of(befores, row.field));
        std::printf(row.format, f);
        if (f > 0) {
            std::printf("%14.2fx", p / f);
            if (with_before) std::printf("%14.2fx", median_of(befores, row.field) / f);
            std::printf("\n");
        } else {
            std::printf("%15s\n", "-");
        }
    }

    // Where the CPU of the first 15 s goes: the median of each kind of process.
    std::printf("\nCPU to 15 s by process, median of %d rounds (s)   program%s  bare window\n", rounds,
                with_before ? "      before" : "");
    auto kind_median = [](const std::vector<Figures>& of, const std::string& kind) {
        std::vector<double> values;
        for (const auto& f : of) values.push_back(f.cpu_by_kind.count(kind) ? f.cpu_by_kind.at(kind) : 0.0);
        return values.empty() ? 0.0 : percentile(values, 0.5);
    };
    for (const std::string kind : {"program", "web processes", "network process", "other"}) {
        std::printf("  %-46s%12.2f", kind.c_str(), kind_median(programs, kind));
        if (with_before) std::printf("%12.2f", kind_median(befores, kind));
        std::printf("%12.2f\n", kind_median(floors, kind));
    }
    auto web_count = [](const std::vector<Figures>& of) {
        std::vector<double> values;
        for (const auto& f : of) values.push_back(f.web_processes);
        return values.empty() ? 0.0 : percentile(values, 0.5);
    };
    std::printf("  %-46s%12.0f", "web processes (count)", web_count(programs));
    if (with_before) std::printf("%12.0f", web_count(befores));
    std::printf("%12.0f\n", web_count(floors));

    // What the overlays add to the main window, both read at 45 s in the same rounds.
    const double pss_with = median_of(programs, &Figures::pss_mib);
    const double pss_main = median_of(main_onlys, &Figures::pss_mib);
    std::printf("\noverlays, median of %d rounds          program  main window only  program / main only\n", rounds);
    std::printf("  %-33s%12.0f%18.0f%20.2fx\n", "tree PSS (MiB)", pss_with, pss_main,
                pss_main > 0 ? pss_with / pss_main : 0.0);
    std::printf("  %-33s%12.0f%18.0f\n", "web processes (count)", web_count(programs), web_count(main_onlys));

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
