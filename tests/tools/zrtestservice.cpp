// Test service of the service tests: a small service on the library's service
// framework. It runs under the stand-in's dispatcher, calls initService_ with a
// stop callback, reports running, waits for a stop control and ends with
// endService_. Controlled by its environment:
//   ZRSERVICE_OUT=<file>     record lines appended to <file>:
//                            "argv <arg>" for its program arguments, "main <arg>"
//                            for its service-main arguments, "init <result>",
//                            "env <NAME> <value>" or "env <NAME> unset" for
//                            VAK_CONFDIR and ZOR_ENVDIR after initService_,
//                            "stop monitor=<monitorPowerOn>" for each stop
//                            callback, "end <code>" and "dispatcher <error>"
//   ZRSERVICE_LOGDIR=<dir>   its log, at LOG_DEBUG
//   ZRSERVICE_EXIT=<code>    the code given to endService_ (default 0)
//   ZRSERVICE_NO_POWER=1     removes RegisterPowerSettingNotification from user32
//   ZRSERVICE_DELAY=<ms>     waits that long between initService_ and reportRunning_
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "base/log/syslog.h"
#include "nt/service.h"
#include "win/lasterror.h"
#include "win/user32.h"

namespace {

std::mutex mu;
std::condition_variable stopped;
bool stopRequested = false;

void record(const std::string& line)
{
    const char* path = std::getenv("ZRSERVICE_OUT");
    if (path == nullptr)
        return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

void recordEnv(const char* name)
{
    const char* v = std::getenv(name);
    record(std::string("env ") + name + " " + (v != nullptr ? v : "unset"));
}

void onStop()
{
    record("stop monitor=" + std::to_string(monitorPowerOn));
    std::lock_guard<std::mutex> g(mu);
    stopRequested = true;
    stopped.notify_all();
}

void serviceMain(win::DWORD argc, char** argv)
{
    if (const char* dir = std::getenv("ZRSERVICE_LOGDIR"))
        zr_openlog("zrtestservice", dir, 0, "LOG_DEBUG");
    for (win::DWORD i = 0; i < argc; ++i)
        record(std::string("main ") + argv[i]);
    int rc = initService_(argc > 0 ? argv[0] : nullptr, onStop);
    record("init " + std::to_string(rc));
    recordEnv("VAK_CONFDIR");
    recordEnv("ZOR_ENVDIR");
    if (rc == 0)
        return;
    if (const char* delay = std::getenv("ZRSERVICE_DELAY"))
        ::usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    reportRunning_();
    {
        std::unique_lock<std::mutex> lock(mu);
        stopped.wait(lock, [] { return stopRequested; });
    }
    const char* exitText = std::getenv("ZRSERVICE_EXIT");
    int code = exitText != nullptr ? std::atoi(exitText) : 0;
    record("end " + std::to_string(code));
    endService_(code);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        record(std::string("argv ") + argv[i]);
    if (const char* v = std::getenv("ZRSERVICE_NO_POWER"); v != nullptr && std::strcmp(v, "1") == 0)
        win::removeUser32Proc_("RegisterPowerSettingNotification");
    char name[] = "";
    win::SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (!win::StartServiceCtrlDispatcherA(table)) {
        record("dispatcher " + std::to_string(win::GetLastError()));
        return 3;
    }
    return 0;
}
