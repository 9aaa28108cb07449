// The exported entry points of Vantory.so.
#include "plugins/videoservers/ServerPlugin.h"
#include "plugins/videoservers/Vantory.h"

TAVFLOW_SERVER_PLUGIN_EXPORTS(CVantoryTransaction, "VantoryIf");
