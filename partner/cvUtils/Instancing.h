// Service ports of the partner software: base ports 60772 to 60787, instance n sixteen times n
// ports higher. Failures throw cvException 0x80E06007 from module "Instancing".
#pragma once
#include <cstdint>
#include <string>
#include "partner/cvUtils/cvException.h"

constexpr int32_t CV_E_INSTANCING = static_cast<int32_t>(0x80E06007);

namespace cvUtils {
namespace Instancing {
constexpr unsigned kFirstBasePort = 60772;
constexpr unsigned kLastBasePort = 60787;

// The port of a service for the current instance (0: nothing changes it).
CVUTILS_API unsigned instancePort(unsigned basePort);
CVUTILS_API unsigned instancePort(unsigned basePort, unsigned instance);
CVUTILS_API unsigned instanceFromPort(unsigned port);
// "port 60773 (is cvObserverCB)", "port 60789 (is instance 1 of cvObserverCB)".
CVUTILS_API std::wstring descriptionOfPort(unsigned port);
}  // namespace Instancing
}  // namespace cvUtils
