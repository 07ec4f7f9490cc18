// A decoder test that hangs (a loop that stops advancing on a corrupt stream)
// ends its executable within a minute, naming itself, rather than running on
// to CTest's far longer limit.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned test_time_limit_seconds = 60;
const char* running_suite = "";
const char* running_test = "";

void on_alarm(int)
{
    static const char prefix[] = "\n*** stopped as hung, after 60 s: ";
    (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!write(STDERR_FILENO, running_suite, std::strlen(running_suite));
    (void)!write(STDERR_FILENO, ".", 1);
    (void)!write(STDERR_FILENO, running_test, std::strlen(running_test));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(1);
}

struct watchdog : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override
    {
        running_suite = test.test_suite_name();
        running_test = test.name();
        alarm(test_time_limit_seconds);
    }
    void OnTestEnd(const testing::TestInfo&) override { alarm(0); }
};

const bool watchdog_installed = [] {
    std::signal(SIGALRM, on_alarm);
    testing::UnitTest::GetInstance()->listeners().Append(new watchdog);
    return true;
}();

}  // namespace
