// Request 11 against the fake QEV: the text that reaches the master (one blank
// for none), a refusal mapped to the library error, a text too long for the
// field; and the task lists through the QEV client's registration: an added
// remote entry asks QEV first, and the cluster's task file is found with the
// cluster name from request 4.
#include "comm/qev/task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/conf/tasks.h"
#include "base/log/errors.h"
#include "comm/qev/state.h"
#include "tests/unit/comm/qevfake.h"
#include "tests/unit/testutil.h"

namespace {

using qevtest::FakeQev;

// The local host is a slave, so a request for the master is redirected to it.
std::string scenario(const std::string& rules = "[]")
{
    return R"({"cluster": "democl", "master": "hosta", "rules": )" + rules + R"(,
      "hosts": [{"name": "hosta", "addr": "127.0.0.2", "role": "master"},
                {"name": "hostl", "addr": "127.0.0.1", "role": "slave"}]})";
}

void startCluster(FakeQev& fake, const std::string& rules = "[]")
{
    ASSERT_TRUE(fake.start(scenario(rules)));
    fake.writeHosts({{"127.0.0.2", "hosta"}, {"127.0.0.1", "hostl"}});
    fake.writeConf("hostl");
    // A home without a task file of its own.
    setenv("HOME", (fake.dir + "/home").c_str(), 1);
    unsetenv("HOMEDRIVE");
    unsetenv("HOMEPATH");
    unsetenv("ZOR_TRS");
}

// The texts of the request-11 messages the master answered.
std::vector<std::string> textsAtMaster(const FakeQev& fake)
{
    std::vector<std::string> out;
    for (const auto& r : fake.requests(QEV_TASK)) {
        if (r.host == "hosta")
            out.push_back(qevtest::strField(r.line, "text"));
    }
    return out;
}

}  // namespace

TEST(QevTask, TheTextOrOneBlankGoesToTheMaster)
{
    FakeQev fake;
    startCluster(fake);
    EXPECT_EQ(sendQevTask_("select[mem>100]"), 0) << zrerrno;
    EXPECT_EQ(sendQevTask_(nullptr), 0) << zrerrno;
    const std::string longest(taskTextSize - 1, 'r');
    EXPECT_EQ(sendQevTask_(longest.c_str()), 0) << zrerrno;
    EXPECT_EQ(textsAtMaster(fake), (std::vector<std::string>{"select[mem>100]", " ", longest}));
    for (const auto& r : fake.requests(QEV_TASK))
        EXPECT_EQ(r.transport, "udp");

    // One character more does not fit the field: nothing is sent.
    const std::string tooLong(taskTextSize, 'r');
    EXPECT_EQ(sendQevTask_(tooLong.c_str()), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_XDR);
    EXPECT_EQ(textsAtMaster(fake).size(), 3u);
}

TEST(QevTask, ARefusalIsTheMappedLibraryError)
{
    FakeQev fake;
    startCluster(fake, R"([{"host": "hosta", "request": 11, "reply": 3}])");
    EXPECT_EQ(sendQevTask_("select[bad"), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_RESREQ);
    EXPECT_EQ(textsAtMaster(fake), (std::vector<std::string>{"select[bad"}));
}

TEST(QevTask, AddedRemoteEntriesAskQevAndTheClusterFileIsRead)
{
    FakeQev fake;
    startCluster(fake);
    ASSERT_TRUE(testutil::writeFile(fake.dir + "/zor.task", "Begin LocalTasks\nls\nEnd LocalTasks\n"));
    ASSERT_TRUE(testutil::writeFile(fake.dir + "/zor.task.democl",
                                    "Begin RemoteTasks\n\"cc/select[cs]\"\nEnd RemoteTasks\n"));
    EXPECT_STREQ(zr_remotetaskreq("/usr/bin/cc"), "select[cs]");
    EXPECT_EQ(fake.requests(QEV_CLUSTER_NAME).size(), 1u);

    EXPECT_EQ(zr_addremotetask("job/select[mem>100]"), 0) << zrerrno;
    EXPECT_EQ(textsAtMaster(fake), (std::vector<std::string>{"select[mem>100]"}));
    EXPECT_STREQ(zr_remotetaskreq("job"), "select[mem>100]");

    EXPECT_EQ(zr_addremotetask("plain"), 0);
    EXPECT_EQ(textsAtMaster(fake).size(), 1u) << "an entry without separator sends nothing";
    char** list = nullptr;
    ASSERT_EQ(zr_remotetasklist(&list, 1), 3);
    EXPECT_STREQ(list[0], "cc/select[cs]");
    EXPECT_STREQ(list[1], "job/select[mem>100]");
    EXPECT_STREQ(list[2], "plain");
}

TEST(QevTask, ARefusedEntryLeavesTheTableAsItWas)
{
    FakeQev fake;
    startCluster(fake, R"([{"host": "hosta", "request": 11, "reply": 3}])");
    ASSERT_TRUE(testutil::writeFile(fake.dir + "/zor.task", "Begin RemoteTasks\njob/order[r1m]\nEnd RemoteTasks\n"));
    EXPECT_EQ(zr_addremotetask("job/select[bad"), -1);
    EXPECT_EQ(zrerrno, ZRE_BAD_RESREQ);
    EXPECT_STREQ(zr_remotetaskreq("job"), "order[r1m]");
    EXPECT_EQ(textsAtMaster(fake), (std::vector<std::string>{"select[bad"}));
}
