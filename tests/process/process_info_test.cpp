/*
 * Checks process identity and the pid list against what the system calls report for the test
 * process itself, and that pids without a process give nothing.
 */
#include "process/process_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace qm::pty {
namespace {

TEST(ProcessInfo, ReadsOwnIdentityAndListsItself)
{
    auto self = static_cast<std::uint32_t>(::getpid());
    auto identity = read_process_identity(self);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->pid, self);
    EXPECT_EQ(identity->process_group, static_cast<std::uint32_t>(::getpgrp()));
    EXPECT_EQ(identity->session, static_cast<std::uint32_t>(::getsid(0)));
    EXPECT_EQ(read_process_identity(self), identity) << "the start time is stable";

    auto pids = list_all_pids();
    ASSERT_TRUE(pids);
    EXPECT_NE(std::find(pids->begin(), pids->end(), self), pids->end());
}

TEST(ProcessInfo, AbsentProcessHasNoIdentity)
{
    // System calls such as getsid take 0 to mean the caller, but here 0 must give no identity, not
    // the test's own.
    EXPECT_FALSE(read_process_identity(0));
    // Above the kernel's pid limit (at most 2^22), so never a live process.
    EXPECT_FALSE(read_process_identity(4'194'305 + 1000));
}

}  // namespace
}  // namespace qm::pty
