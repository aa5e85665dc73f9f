// The command table and the dispatcher of the administration command, with the
// commands the dispatcher runs itself (ckconfig, help, quit) and the small
// adapters that give every handler group the one handler form of the table.
#include "admin/cmdtab.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "admin/debugcmds.h"
#include "admin/dokcmds.h"
#include "admin/framework.h"
#include "admin/pending.h"
#include "admin/qevcmds.h"
#include "admin/showconf.h"
#include "admin/startup.h"
#include "base/conf/master.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "comm/qev/info.h"

namespace {

// Operation codes the start-up commands hand their handler.
inline constexpr int qevStartupOp = 3;
inline constexpr int dokStartupOp = 8;

int oneShotCmd = 0;

// A handler whose command starts daemons: the daemon start hook runs after it
// succeeded.
template <adminCmdHandler run>
int thenStartHook(int argc, char** argv, int op)
{
    const int rc = run(argc, argv, op);
    if (rc == 0)
        (void)daemonStartHook_();
    return rc;
}

// The control requests run the external authentication program, which is told
// the cluster's name first.
int qevControl(int argc, char** argv, int op)
{
    setVuzokClusterName();
    return qevCtrl(argc, argv, op);
}

int dokControl(int argc, char** argv, int op)
{
    setVuzokClusterName();
    return dokCtrl(argc, argv, op);
}

int qevStartupCmd(int argc, char** argv, int /*op*/)
{
    return startup(argc, argv, qevStartupOp);
}

int dokStartupCmd(int argc, char** argv, int /*op*/)
{
    return startup(argc, argv, dokStartupOp);
}

int qevLockCmd(int argc, char** argv, int /*op*/)
{
    return qevLock(argc, argv);
}

int qevUnlockCmd(int argc, char** argv, int /*op*/)
{
    return qevUnlock(argc, argv);
}

int showConfCmd(int argc, char** argv, int /*op*/)
{
    return showConf(argc, argv);
}

int ckconfigCmd(int argc, char** argv, int op);
int helpCmd(int argc, char** argv, int op);
int quitCmd(int argc, char** argv, int op);

}  // namespace

// A new command is one more row here; the listings show the rows in this order.
constexpr adminCmd adminCmdTab[] = {
    {"reconfig", "[-v] [-f]", "Reconfigure ZOR", 1, thenStartHook<qevControl>},
    {"ckconfig", "[-v]", "Check configuration files", -1, ckconfigCmd},
    {"qevrestart", "[-v] [-f] [ host_name ... | all ]", "Restart QEV", 1, thenStartHook<qevControl>},
    {"qevstartup", "[-f] [ host_name ... | all ]", "Startup QEV", -1, thenStartHook<qevStartupCmd>},
    {"qevshutdown", "[-f] [ host_name ... | all ]", "Shut down QEV", 2, qevControl},
    {"qevlock", "[-l time_seconds] ", "Lock QEV on local host", 0, qevLockCmd},
    {"qevunlock", "", "Unlock QEV on local host", -1, qevUnlockCmd},
    {"dokrestart", "[-f] [ host_name ... | all ]", "Restart DOK", 1, thenStartHook<dokControl>},
    {"dokstartup", "[-f] [ host_name ... | all ]", "Startup DOK", -1, thenStartHook<dokStartupCmd>},
    {"dokshutdown", "[-f] [ host_name ... | all ]", "Shut down DOK", 2, dokControl},
    {"doklogon", "[-c cpu_time] [ host_name ... | all ]", "Log tasks executed by DOK", 3, dokControl},
    {"doklogoff", "[ host_name ... | all ]", "DOK log off", 4, dokControl},
    {"qevdebug", "[-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]", "Debug QEV", 5,
     zradminDebug},
    {"qevtime", "[-l timing_level] [-f logfile_name] [-o] [host_name ...]", "Debug QEV timing message", 6,
     zradminDebug},
    {"dokdebug", "[-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]", "Debug DOK", 7,
     zradminDebug},
    {"doktime", "[-l timing_level] [-f logfile_name] [-o] [host_name ...]", "Debug DOK timing message", 8,
     zradminDebug},
    {"help", "[ command ...]", "Get help on commands", -1, helpCmd},
    {"?", "[ command ...]", "Get help on commands", -1, helpCmd},
    {"quit", "", "Quit", 11, quitCmd},
    {"showconf", "qev [ host_name ... | all ]",
     "Display all configured parameters and their values set in zor.conf or vak.conf for QEV", -1, showConfCmd},
};

namespace {

inline constexpr std::size_t rowCount = std::size(adminCmdTab);

// One text column of the table, with a null entry after the last row.
constexpr std::array<const char*, rowCount + 1> column(const char* adminCmd::*field)
{
    std::array<const char*, rowCount + 1> texts{};
    for (std::size_t i = 0; i < rowCount; ++i)
        texts[i] = adminCmdTab[i].*field;
    texts[rowCount] = nullptr;
    return texts;
}

constexpr auto nameColumn = column(&adminCmd::name);
constexpr auto usageColumn = column(&adminCmd::usage);
constexpr auto descriptionColumn = column(&adminCmd::description);

}  // namespace

const int adminCmdCount = static_cast<int>(rowCount);
const char* const* const adminCmdNames = nameColumn.data();
const char* const* const adminCmdUsages = usageColumn.data();
const char* const* const adminCmdDescriptions = descriptionColumn.data();

const char* const showConfSubCmds[] = {"qev", "dok", nullptr};

const char adminBanner[] =
    "ZOR 9.1.1, build 1, " __DATE__ "\n"
    "Copyright (C) ZOR Software. All rights reserved.\n"
    "\n"
    "  binary type: linux\n"
    "  fixes: \n";

namespace {

// ckconfig: on a master candidate, the configuration check; with no arguments the
// details are offered after warnings or errors. -2 for arguments other than -v.
int ckconfigCmd(int argc, char** argv, int /*op*/)
{
    (void)initMasterList_();
    if (!isLocalMasterCand_()) {
        std::fputs("This host is not a master candidate. Qev configuration check not required.\n", stderr);
        return 0;
    }
    const int nargs = argc - zr::optind;
    int rc;
    if (nargs == 1 && std::strcmp(argv[zr::optind], "-v") == 0) {
        rc = checkConfFiles(1, 1);
    } else if (nargs > 0) {
        return -2;
    } else {
        rc = checkConfFiles(0, 1);
        if ((rc == -1 || rc == -2) && getConfirm("Do you want to see detailed messages? [y/n] "))
            rc = checkConfFiles(1, 1);
    }
    std::fflush(stderr);
    return rc == 0 ? 0 : -1;
}

// help and ?: the listing or the named commands' usage lines, from the table.
int helpCmd(int argc, char** argv, int /*op*/)
{
    return cmdsHelp(argc, argv, adminCmdNames, adminCmdDescriptions, adminCmdUsages);
}

int quitCmd(int /*argc*/, char** /*argv*/, int /*op*/)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(0);
}

}  // namespace

const adminCmd* findAdminCmd(const char* word)
{
    const int index = adminCmdIndex(word, adminCmdNames);
    return index < 0 ? nullptr : &adminCmdTab[index];
}

int isOneShotCmd_()
{
    return oneShotCmd;
}

void setOneShotCmd_(int oneShot)
{
    oneShotCmd = oneShot != 0;
}

void setVuzokClusterName()
{
    const char* name = zr_getclustername();
    if (name != nullptr && name[0] != '\0')
        (void)putEnv("ZOR_VUZOK_CLUSTERNAME", name);
}

int doAdminCmd(int argc, char** argv)
{
    const char* word = nullptr;
    if (argv != nullptr && zr::optind >= 1 && zr::optind - 1 < argc)
        word = argv[zr::optind - 1];
    const int index = adminCmdIndex(word, adminCmdNames);
    if (index < 0) {
        std::fprintf(stderr, "Invalid command <%s>. Try help\n", word != nullptr ? word : "");
        return -1;
    }

    const adminCmd& cmd = adminCmdTab[index];
    const int rc = cmd.handler(argc, argv, cmd.op);
    if (rc == -2)
        oneCmdUsage(index, adminCmdNames, adminCmdUsages);
    std::fflush(stderr);
    return rc;
}
