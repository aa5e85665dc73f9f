// The command table and the dispatcher of the administration command, with the
// configuration check that ckconfig runs itself.
#include "admin/cmdtab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/framework.h"
#include "admin/pending.h"
#include "admin/qevcmds.h"
#include "base/conf/master.h"
#include "base/log/syslog.h"
#include "base/util/env.h"
#include "comm/qev_info.h"

const adminCmdTable adminCmdTab = {
    {
        "reconfig", "ckconfig", "qevrestart", "qevstartup", "qevshutdown", "qevlock", "qevunlock",
        "dokrestart", "dokstartup", "dokshutdown", "doklogon", "doklogoff", "qevdebug", "qevtime",
        "dokdebug", "doktime", "help", "?", "quit", "showconf", nullptr,
    },
    {
        "[-v] [-f]",
        "[-v]",
        "[-v] [-f] [ host_name ... | all ]",
        "[-f] [ host_name ... | all ]",
        "[-f] [ host_name ... | all ]",
        "[-l time_seconds] ",
        "",
        "[-f] [ host_name ... | all ]",
        "[-f] [ host_name ... | all ]",
        "[-f] [ host_name ... | all ]",
        "[-c cpu_time] [ host_name ... | all ]",
        "[ host_name ... | all ]",
        "[-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]",
        "[-l timing_level] [-f logfile_name] [-o] [host_name ...]",
        "[-c class_name] [-l debug_level] [-f logfile_name] [-o] [host_name ...]",
        "[-l timing_level] [-f logfile_name] [-o] [host_name ...]",
        "[ command ...]",
        "[ command ...]",
        "",
        "qev [ host_name ... | all ]",
    },
    {
        "Reconfigure ZOR",
        "Check configuration files",
        "Restart QEV",
        "Startup QEV",
        "Shut down QEV",
        "Lock QEV on local host",
        "Unlock QEV on local host",
        "Restart DOK",
        "Startup DOK",
        "Shut down DOK",
        "Log tasks executed by DOK",
        "DOK log off",
        "Debug QEV",
        "Debug QEV timing message",
        "Debug DOK",
        "Debug DOK timing message",
        "Get help on commands",
        "Get help on commands",
        "Quit",
        "Display all configured parameters and their values set in zor.conf or vak.conf for QEV",
    },
    {1, -1, 1, -1, 2, 0, -1, 1, -1, 2, 3, 4, 5, 6, 7, 8, -1, -1, 11, -1},
};

const char* const showConfSubCmds[] = {"qev", "dok", nullptr};

const char adminBanner[] =
    "ZOR 9.1.1, build 1, " __DATE__ "\n"
    "Copyright (C) ZOR Software. All rights reserved.\n"
    "\n"
    "  binary type: linux\n"
    "  fixes: \n";

namespace {

// Operation codes the start-up commands hand their handler.
inline constexpr int qevStartupOp = 3;
inline constexpr int dokStartupOp = 8;

int oneShotCmd = 0;

// ckconfig: on a master candidate, the configuration check; with no arguments the
// details are offered after warnings or errors. -2 for arguments other than -v.
int ckconfigCmd(int argc, char** argv)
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

}  // namespace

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
    const int index = adminCmdIndex(word, adminCmdTab.names);
    if (index < 0) {
        std::fprintf(stderr, "Invalid command <%s>. Try help\n", word != nullptr ? word : "");
        return -1;
    }

    const int op = adminCmdTab.opCodes[index];
    int rc = 0;
    switch (index) {
    case ADM_RECONFIG:
    case ADM_QEVRESTART:
    case ADM_QEVSHUTDOWN:
        setVuzokClusterName();
        rc = qevCtrl(argc, argv, op);
        if (rc == 0 && index != ADM_QEVSHUTDOWN)
            (void)daemonStartHook_();
        break;
    case ADM_CKCONFIG:
        rc = ckconfigCmd(argc, argv);
        break;
    case ADM_QEVSTARTUP:
        rc = startup(argc, argv, qevStartupOp);
        if (rc == 0)
            (void)daemonStartHook_();
        break;
    case ADM_QEVLOCK:
        rc = qevLock(argc, argv);
        break;
    case ADM_QEVUNLOCK:
        rc = qevUnlock(argc, argv);
        break;
    case ADM_DOKRESTART:
    case ADM_DOKSHUTDOWN:
    case ADM_DOKLOGON:
    case ADM_DOKLOGOFF:
        setVuzokClusterName();
        rc = dokCtrl(argc, argv, op);
        if (rc == 0 && index == ADM_DOKRESTART)
            (void)daemonStartHook_();
        break;
    case ADM_DOKSTARTUP:
        rc = startup(argc, argv, dokStartupOp);
        if (rc == 0)
            (void)daemonStartHook_();
        break;
    case ADM_QEVDEBUG:
    case ADM_QEVTIME:
    case ADM_DOKDEBUG:
    case ADM_DOKTIME:
        rc = zradminDebug(argc, argv, op);
        break;
    case ADM_HELP:
    case ADM_QUESTION:
        cmdsHelp(argc, argv, adminCmdTab.names, adminCmdTab.descriptions, adminCmdTab.usages);
        std::fflush(stderr);
        return 0;
    case ADM_QUIT:
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(0);
    case ADM_SHOWCONF:
        rc = showConf(argc, argv);
        break;
    default:
        break;
    }

    if (rc == -2)
        oneCmdUsage(index, adminCmdTab.names, adminCmdTab.usages);
    std::fflush(stderr);
    return rc;
}
