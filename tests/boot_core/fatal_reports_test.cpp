/*
 * Checks that each fatal report halts with its fixed message, through the halted exception, and
 * that it records no message before halting.
 */
#include <gtest/gtest.h>

#include "fatal_halt.hpp"
#include "recording_seams.hpp"

namespace {

// Runs a report and returns the message its halt received.
template <typename Report>
std::string halt_message_of(Report report)
{
    // Cleared first so that messages from earlier tests cannot count.
    recorded_messages().clear();
    try {
        report();
    } catch (const halted& h) {
        EXPECT_TRUE(recorded_messages().empty()) << "the report wrote before halting";
        return h.message;
    }
    ADD_FAILURE() << "the report returned";
    return {};
}

TEST(fatal_reports, division_by_zero)
{
    EXPECT_EQ(halt_message_of([] { report_division_by_zero(); }), "Attempting division by 0!");
}

TEST(fatal_reports, buffer_overflow_whatever_the_name)
{
    // Empty and null names are included: the message must never depend on the name.
    for (const char* name : {"strnlen", "__stack_chk_fail", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        EXPECT_EQ(halt_message_of([name] { report_buffer_overflow(name); }), "detected buffer overflow");
    }
}

}  // namespace
