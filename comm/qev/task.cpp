// Request 11: a task's resource requirement to the master QEV.
#include "comm/qev/task.h"

#include <string>

#include "base/conf/confenv.h"
#include "comm/qev/state.h"
#include "comm/qev/transport.h"
#include "comm/wire/codecs.h"

namespace {

// Once initenv_ has succeeded, copies the task's text and sends it through callQev_, with this
// routine encoding the body.
bool_t taskTextBody(XDR* xdrs, void* rec, VAKHeader*)
{
    return xdr_stringBuf(xdrs, static_cast<stringBuf*>(rec));
}

}  // namespace

int sendQevTask_(const char* text)
{
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    std::string task = text != nullptr ? text : " ";
    // `sb` points into `task`, which therefore has to live until callQev_ returns.
    stringBuf sb{task.data(), taskTextSize};
    return callQev_(QEV_TASK, &sb, taskTextBody, nullptr, nullptr, nullptr, 0, nullptr);
}
