// Linked into every host test executable: a test that hangs (a decoder loop
// that stops advancing on a corrupt stream, a walk that never ends) ends its
// executable, naming itself, rather than running on to CTest's far longer
// limit. The limit counts the process's CPU time, not the clock: a test that
// only waits for a CPU on a busy machine uses none of it, while a loop that
// stops advancing uses all it gets, so load cannot trip the limit and a hang
// still ends within it times the machine's slowdown.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The slowest test, a decoder's, needs about a tenth of this alone; the
// sanitizers make every test two to three times slower, and get the same
// margin over that.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DECODER_TESTS_SANITIZED
#endif
#endif
#ifdef DECODER_TESTS_SANITIZED
constexpr long test_cpu_limit_seconds = 240;
#else
constexpr long test_cpu_limit_seconds = 90;
#endif

char limit_message[64];   // written before the first test, so the handler only writes it out
const char* running_suite = "";
const char* running_test = "";

void on_cpu_limit(int)
{
    (void)!write(STDERR_FILENO, limit_message, std::strlen(limit_message));
    (void)!write(STDERR_FILENO, running_suite, std::strlen(running_suite));
    (void)!write(STDERR_FILENO, ".", 1);
    (void)!write(STDERR_FILENO, running_test, std::strlen(running_test));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(1);
}

// ITIMER_PROF counts the process's user and system time alike.
void arm_cpu_limit(long seconds)
{
    itimerval limit{};
    limit.it_value.tv_sec = seconds;
    setitimer(ITIMER_PROF, &limit, nullptr);
}

struct watchdog : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override
    {
        running_suite = test.test_suite_name();
        running_test = test.name();
        arm_cpu_limit(test_cpu_limit_seconds);
    }
    void OnTestEnd(const testing::TestInfo&) override { arm_cpu_limit(0); }
};

const bool watchdog_installed = [] {
    std::snprintf(limit_message, sizeof limit_message, "\n*** stopped as hung, after %ld s of CPU time: ",
                  test_cpu_limit_seconds);
    std::signal(SIGPROF, on_cpu_limit);
    testing::UnitTest::GetInstance()->listeners().Append(new watchdog);
    return true;
}();

}  // namespace
