// The administration command's command table, its dispatcher and the program-name
// aliases. main (admin/main.cpp) runs one command from its command line or reads
// command lines at the prompt; every command word goes through doAdminCmd.
#pragma once

// A command's handler: the command word is argv[zr::optind - 1], its arguments
// follow; `op` is the row's operation code. 0, -1 (message printed) or -2 (usage
// error: the dispatcher prints the row's usage line).
using adminCmdHandler = int (*)(int argc, char** argv, int op);

// One command: its name, usage text, description, the operation code its handler
// is given (what the QEV and DOK control and the debug handlers act on; -1 where
// nothing reads it) and the handler.
struct adminCmd {
    const char* name;
    const char* usage;
    const char* description;
    int op;
    adminCmdHandler handler;
};

// The command table, one row per command in the order of the usage and help
// listings; a row's index is its command number.
extern const adminCmd adminCmdTab[];
extern const int adminCmdCount;

// The table's columns in the form the framework (admin/framework.h) takes, indexed
// like adminCmdTab: the names (with a null entry after the last), the usage texts
// and the descriptions.
extern const char* const* const adminCmdNames;
extern const char* const* const adminCmdUsages;
extern const char* const* const adminCmdDescriptions;

// The row named `word` (as adminCmdIndex finds it, so "q" is quit), or null.
const adminCmd* findAdminCmd(const char* word);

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
