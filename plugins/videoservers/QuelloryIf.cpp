// The exported entry points of Quellory.so.
#include "plugins/videoservers/Quellory.h"
#include "plugins/videoservers/ServerPlugin.h"

TAVFLOW_SERVER_PLUGIN_EXPORTS(CQuelloryTransaction, "QuelloryIf");
