/*
 * Follows three tasks on two connections through the remote-task table: once connection 40 is
 * marked lost, a lookup fails differently for a lost task than for an absent one.
 */
#include "comm/dok/tasktab.h"

#include <gtest/gtest.h>

#include "base/log/errors.h"

namespace {

TEST(TaskTable, LostConnectionsAndMissingTasks)
{
    remoteTask a{5, 40, nullptr}, b{28, 40, nullptr}, c{6, 41, nullptr};  // 5 and 28 share a bucket
    ASSERT_EQ(taskInsert_(&a), 0);
    ASSERT_EQ(taskInsert_(&b), 0);
    ASSERT_EQ(taskInsert_(&c), 0);
    EXPECT_EQ(taskFind_(5), &a);
    EXPECT_EQ(taskFind_(28), &b);
    taskMarkLost_(40);
    zrerrno = 0;
    EXPECT_EQ(taskFind_(5), nullptr);
    EXPECT_EQ(zrerrno, ZRE_LOSTCON);
    EXPECT_EQ(taskFind_(6), &c);
    zrerrno = 0;
    EXPECT_EQ(taskFind_(99), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_SUCH_CHILD);
    // Removal replaces the lost mark: 28 now fails as an unknown task.
    taskRemove_(&b);
    zrerrno = 0;
    EXPECT_EQ(taskFind_(28), nullptr);
    EXPECT_EQ(zrerrno, ZRE_NO_SUCH_CHILD);
    taskRemove_(&a);
    taskRemove_(&c);
}

} // namespace
