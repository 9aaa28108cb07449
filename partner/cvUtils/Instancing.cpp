/*
 * Maps service base ports to per-instance ports and back, and names the service a port belongs to.
 * instancePort checks that the base lies in kFirstBasePort..kLastBasePort and adds sixteen ports
 * per instance. instanceFromPort divides the distance from the first base port by sixteen.
 * descriptionOfPort combines both with the name table below. Every failure throws cvException with
 * CV_E_INSTANCING from module "Instancing".
 */
#include "partner/cvUtils/Instancing.h"
#include <atomic>
#include <string>

namespace {

constexpr char kModule[] = "Instancing";
// The instance used by the one-argument instancePort; it starts at 0, which leaves base ports
// unchanged.
std::atomic<unsigned> g_currentInstance{0};

// Null for a base port without a name, such as 60776 or 60786; descriptionOfPort turns that into a
// throw.
const wchar_t* ServiceName(unsigned basePort)
{
    switch (basePort)
    {
    case 60772: return L"cvObserver";
    case 60773: return L"cvObserverCB";
    case 60774: return L"cvTransfer";
    case 60775: return L"cvTransferCB";
    case 60777: return L"cvDBServer";
    case 60778: return L"cvMarshalSync";
    case 60779: return L"cvCliSyncServer";
    case 60780: return L"cvArchiveDriver";
    case 60781: return L"cvArchiveDriverCB";
    case 60782: return L"DolvastMAM HTTP server";
    case 60783: return L"WendleSync HTTP server";
    case 60784: return L"WendleControl HTTP server";
    case 60785: return L"WendleEngine HTTP server";
    default: return nullptr;
    }
}

}  // namespace

namespace cvUtils {
namespace Instancing {

unsigned instancePort(unsigned basePort)
{
    return instancePort(basePort, g_currentInstance.load());
}

unsigned instancePort(unsigned basePort, unsigned instance)
{
    if (basePort < kFirstBasePort)
        throw cvException(kModule, __LINE__,
                          L"Expected port >= " + std::to_wstring(kFirstBasePort) + L", given " + std::to_wstring(basePort),
                          CV_E_INSTANCING);
    if (basePort > kLastBasePort)
        throw cvException(kModule, __LINE__,
                          L"Expected port <= " + std::to_wstring(kLastBasePort) + L", given " + std::to_wstring(basePort),
                          CV_E_INSTANCING);
    // The instance has no upper check: base 60773 with instance 2 gives 60773 + 32 = 60805.
    return basePort + 16u * instance;
}

unsigned instanceFromPort(unsigned port)
{
    if (port < kFirstBasePort)
        throw cvException(kModule, __LINE__, L"Expected port >= " + std::to_wstring(kFirstBasePort), CV_E_INSTANCING);
    // The shift divides by sixteen: 60789 gives 17 >> 4 = 1. There is no upper bound, so any port
    // from 60772 up yields an instance.
    return (port - kFirstBasePort) >> 4;
}

std::wstring descriptionOfPort(unsigned port)
{
    unsigned instance = instanceFromPort(port);
    // Removing the instance offset leaves a value from 60772 to 60787: 60789 - 16 gives base
    // 60773.
    unsigned base = port - 16u * instance;
    const wchar_t* name = ServiceName(base);
    if (!name)
        throw cvException(kModule, __LINE__,
                          L"No description for port " + std::to_wstring(port) + L" (base port " +
                              std::to_wstring(base) + L")",
                          CV_E_INSTANCING);
    std::wstring text = L"port " + std::to_wstring(port) + L" (is ";
    // Instance 0 names the service alone, as in "port 60773 (is cvObserverCB)".
    if (instance != 0)
        text += L"instance " + std::to_wstring(instance) + L" of ";
    return text + name + L")";
}

}  // namespace Instancing
}  // namespace cvUtils
