// The administration command's command table, its dispatcher and the program-name
// aliases. main (admin/main.cpp) runs one command from its command line or reads
// command lines at the prompt; every command word goes through doAdminCmd.
#pragma once

// Command numbers: rows of adminCmdTab.
enum adminCmdNo : int {
    ADM_RECONFIG = 0,
    ADM_CKCONFIG = 1,
    ADM_QEVRESTART = 2,
    ADM_QEVSTARTUP = 3,
    ADM_QEVSHUTDOWN = 4,
    ADM_QEVLOCK = 5,
    ADM_QEVUNLOCK = 6,
    ADM_DOKRESTART = 7,
    ADM_DOKSTARTUP = 8,
    ADM_DOKSHUTDOWN = 9,
    ADM_DOKLOGON = 10,
    ADM_DOKLOGOFF = 11,
    ADM_QEVDEBUG = 12,
    ADM_QEVTIME = 13,
    ADM_DOKDEBUG = 14,
    ADM_DOKTIME = 15,
    ADM_HELP = 16,
    ADM_QUESTION = 17,
    ADM_QUIT = 18,
    ADM_SHOWCONF = 19,
};
inline constexpr int adminCmdCount = 20;

// The command table: names (ending with a null entry), usage texts, descriptions
// and the operation code each control, debug or timing command hands its handler.
struct adminCmdTable {
    const char* const names[adminCmdCount + 1];
    const char* const usages[adminCmdCount];
    const char* const descriptions[adminCmdCount];
    const int opCodes[adminCmdCount];
};
extern const adminCmdTable adminCmdTab;

// The sub-commands of showconf: "qev", "dok", then a null entry.
extern const char* const showConfSubCmds[];

// The version banner of -V, shared by main and the aliases.
extern const char adminBanner[];

// Runs the command named by argv[zr::optind - 1] with the arguments from
// argv[zr::optind] on: the handler's result (0, -1, or -2 after the command's
// usage line), -1 for an unknown word ("Invalid command <w>. Try help"); quit ends
// the process with 0. Standard error is flushed after each handled command.
int doAdminCmd(int argc, char** argv);

// Puts the local cluster's name into ZOR_VUZOK_CLUSTERNAME for the external
// authentication program; nothing when the name cannot be had.
void setVuzokClusterName();

// 1 while the command runs from the program's own command line (one-shot mode:
// argv is main's, argv[0] the program), 0 for a line read at the prompt (argv[0]
// is the command word). main sets it before it dispatches.
int isOneShotCmd_();
void setOneShotCmd_(int oneShot);

// Runs the program-name alias that the base name of argv[0] is (zrreconfig,
// zrunlockhost, zrlockhost) and ends the process; null when it is none of them.
char* doAliasCmd(int argc, char** argv);
