// Fuzz driver for the raw rendering API: random scenes and render arguments from a seed.
//
//   fuzz_render [--seed S] [--begin B] [--count N] [--stop] [--timeout SECONDS]
//   fuzz_render [--seed S] --case I        rebuild, describe and run case I alone
//
// Cases B .. B+N-1 run in a child process; the parent watches it. A case that aborts,
// crashes, trips a sanitizer or runs past the timeout kills only the child: the parent
// reports it with its index and a reproduction line and starts a new child at the next
// case, so one crash does not end a campaign. Checked outcomes (see fuzz_check.h) are
// reported by the child as they happen. The exit status is 0 when nothing was found.
//
// The sanitizer options below are defaults only (ASAN_OPTIONS / UBSAN_OPTIONS still
// win): every report must end the process, or a crash-free run would prove nothing.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"

extern "C" const char* __asan_default_options() { return "abort_on_error=1:detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

struct Options {
    uint64_t seed = 1;
    int64_t begin = 0;
    int64_t count = 1000;
    int64_t single_case = -1;
    bool stop_at_finding = false;
    unsigned timeout_seconds = 60;
};

// Written by the child, read by the parent after the child has ended.
struct Progress {
    std::atomic<int64_t> current;  // case being run, or -1 between cases
    std::atomic<int64_t> next;     // first case not yet finished
    std::atomic<int64_t> accepted, refused, findings;
};

// Exit status of a child that stopped at its first finding.
constexpr int stopped_status = 3;

const char* program = "fuzz_render";

void print_reproduction(const Options& o, int64_t index) {
    std::printf("  reproduce: %s --seed %llu --case %lld\n", program, (unsigned long long)o.seed, (long long)index);
}

int run_single_case(const Options& o) {
    FuzzCase c;
    c.verbose = true;
    make_fuzz_case(o.seed, uint64_t(o.single_case), c);
    std::printf("case %lld of seed %llu:\n%s", (long long)o.single_case, (unsigned long long)o.seed,
                c.log.str().c_str());
    std::fflush(stdout);
    const FuzzOutcome outcome = run_fuzz_case(c);
    const char* verdict = outcome.verdict == FuzzVerdict::Accepted  ? "accepted"
                          : outcome.verdict == FuzzVerdict::Refused ? "refused"
                                                                    : "FINDING";
    std::printf("%s%s%s\n", verdict, outcome.detail.empty() ? "" : ": ", outcome.detail.c_str());
    return outcome.verdict == FuzzVerdict::Finding ? 1 : 0;
}

[[noreturn]] void run_child(const Options& o, int64_t first, int64_t end, Progress& progress) {
    for (int64_t i = first; i < end; i++) {
        progress.current.store(i);
        alarm(o.timeout_seconds);
        FuzzCase c;
        make_fuzz_case(o.seed, uint64_t(i), c);
        const FuzzOutcome outcome = run_fuzz_case(c);
        alarm(0);
        progress.current.store(-1);
        progress.next.store(i + 1);
        switch (outcome.verdict) {
            case FuzzVerdict::Accepted:
                progress.accepted++;
                break;
            case FuzzVerdict::Refused:
                progress.refused++;
                break;
            case FuzzVerdict::Finding:
                progress.findings++;
                std::printf("FINDING seed=%llu case=%lld: %s\n", (unsigned long long)o.seed, (long long)i,
                            outcome.detail.c_str());
                print_reproduction(o, i);
                std::fflush(stdout);
                if (o.stop_at_finding) std::exit(stopped_status);
        }
    }
    std::fflush(stdout);
    std::exit(0);  // a normal exit, so that the leak checker runs
}

// The first line of the child's error output that says what went wrong.
std::string crash_summary(FILE* errors) {
    std::string first, line;
    char buffer[512];
    std::rewind(errors);
    while (std::fgets(buffer, sizeof buffer, errors) != nullptr) {
        line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.find("pelmora: assertion") != std::string::npos || line.find("ERROR: ") != std::string::npos ||
            line.find("runtime error:") != std::string::npos) {
            return line;
        }
        if (first.empty()) first = line;
    }
    return first;
}

void forward(FILE* errors) {
    char buffer[4096];
    std::rewind(errors);
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, errors)) > 0) std::fwrite(buffer, 1, n, stderr);
    std::fflush(stderr);
}

std::string describe_status(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return std::string("killed by signal ") + std::to_string(sig) + " (" + strsignal(sig) +
               (sig == SIGALRM ? ": the case ran past the timeout" : "") + ")";
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

int run_campaign(const Options& o) {
    void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("fuzz_render: mmap");
        return 2;
    }
    Progress& progress = *new (shared) Progress{};
    const int64_t end = o.begin + o.count;
    int64_t next = o.begin, crashes = 0;
    bool stopped = false;
    while (next < end && !stopped) {
        FILE* errors = std::tmpfile();
        if (errors == nullptr) {
            std::perror("fuzz_render: tmpfile");
            return 2;
        }
        progress.current.store(-1);
        progress.next.store(next);
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fuzz_render: fork");
            return 2;
        }
        if (child == 0) {
            dup2(fileno(errors), STDERR_FILENO);
            run_child(o, next, end, progress);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const int64_t current = progress.current.load();
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == stopped_status) {
            stopped = true;
        } else if (!clean) {
            crashes++;
            const std::string summary = crash_summary(errors);
            if (current >= 0) {
                std::printf("FINDING seed=%llu case=%lld: the case %s: %s\n", (unsigned long long)o.seed,
                            (long long)current, describe_status(status).c_str(), summary.c_str());
                print_reproduction(o, current);
            } else {
                std::printf("FINDING seed=%llu after cases %lld..%lld: the process %s at exit: %s\n",
                            (unsigned long long)o.seed, (long long)next, (long long)progress.next.load() - 1,
                            describe_status(status).c_str(), summary.c_str());
            }
            std::fflush(stdout);
            stopped = o.stop_at_finding;
        }
        forward(errors);
        std::fclose(errors);
        next = current >= 0 ? current + 1 : progress.next.load();
        if (!clean && current < 0) break;  // the child finished its cases
    }
    const long long findings = progress.findings.load() + crashes;
    std::printf("fuzz_render: seed %llu, cases %lld..%lld: %lld accepted, %lld refused, %lld findings (%lld crashes)\n",
                (unsigned long long)o.seed, (long long)o.begin, (long long)next - 1,
                (long long)progress.accepted.load(), (long long)progress.refused.load(), findings,
                (long long)crashes);
    return findings == 0 ? 0 : 1;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--stop") {
            o.stop_at_finding = true;
        } else if (a == "--seed" && has_value) {
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--begin" && has_value) {
            o.begin = std::strtoll(argv[++i], nullptr, 10);
        } else if (a == "--count" && has_value) {
            o.count = std::strtoll(argv[++i], nullptr, 10);
        } else if (a == "--case" && has_value) {
            o.single_case = std::strtoll(argv[++i], nullptr, 10);
        } else if (a == "--timeout" && has_value) {
            o.timeout_seconds = unsigned(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return o.begin >= 0 && o.count >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    program = argv[0];
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--seed S] [--begin B] [--count N] [--stop] [--timeout SECONDS]\n"
                     "       %s [--seed S] --case I\n",
                     argv[0], argv[0]);
        return 2;
    }
    return o.single_case >= 0 ? run_single_case(o) : run_campaign(o);
}
