/*
 * Holds the XML bodies as printf formats that format_text fills in, and read_sn takes from a query
 * the serial number that a reply carries back. The arguments must follow each template's order and
 * types, and they are inserted without XML escaping.
 */
#include "gbagent/manscdp.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

extern "C" {
// Takes five texts: the SN, the device ID, the item's device ID, its name and its parent ID.
const char* const GB28181_Catalog =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?><Response><CmdType>Catalog</CmdType><SN>%s</SN>"
    "<DeviceID>%s</DeviceID><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>%s</DeviceID><Name>%s</Name>"
    "<Manufacturer>Dodedove</Manufacturer><Model>IP Camera</Model><Owner>Owner</Owner><CivilCode>CivilCode"
    "</CivilCode><Address>Address</Address><Parental>0</Parental><ParentID>%s</ParentID><SafetyWay>0</SafetyWay>"
    "<RegisterWay>1</RegisterWay><Secrecy>0</Secrecy><Status>ON</Status></Item></DeviceList></Response>";
const char* const GB28181_DeviceInfo =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?><Response><CmdType>DeviceInfo</CmdType><SN>%s</SN>"
    "<DeviceID>%s</DeviceID><Result>OK</Result><DeviceType>IPC</DeviceType><Manufacturer>Mavrelo</Manufacturer>"
    "<Model>Mavrelo</Model><Firmware>Buld2.0</Firmware><MaxCamera>1</MaxCamera><MaxAlarm>1</MaxAlarm></Response>";
// The SN is an int here, while the two replies take it as text.
const char* const GB28181_Keepalive =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Keepalive</CmdType><SN>%d</SN>"
    "<DeviceID>%s</DeviceID><Status>OK</Status><Info></Info></Notify>";
const char* const sipc_user_agent = "Dodedove";
}

std::string format_text(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy, made beforehand.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out;
    if (length > 0) {
        // One more than the length, for the terminating zero that vsnprintf writes.
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        out.assign(text.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return out;
}

bool read_sn(const std::string& body, std::string& sn)
{
    const size_t open = body.find("<SN>");
    const size_t close = body.find("</SN>");
    // Also keeps the length below from wrapping. In "<SN>17</SN>" open is 0 and close is 6, which
    // leaves 6 - 0 - 4 = 2 characters.
    if (open == std::string::npos || close == std::string::npos || close < open + 4)
        return false;
    std::string text = body.substr(open + 4, close - open - 4);
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // Assigned only after every check, so a failed call leaves the caller's sn as it was; leading
    // zeros are kept.
    sn = text;
    return true;
}
