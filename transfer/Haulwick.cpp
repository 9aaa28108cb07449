// Every header of the library's boundary compiles on its own in the library itself.
#include "transfer/CIFSClient.h"
#include "transfer/CheckValue.h"
#include "transfer/FILEClient.h"
#include "transfer/FTPClient.h"
#include "transfer/FileHash.h"
#include "transfer/Haulwick.h"
#include "transfer/LBPCopier.h"
#include "transfer/TransferModel.h"
