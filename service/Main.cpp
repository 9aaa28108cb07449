// TavFlowService: the workflow service of the media archive.
#include "service/TavFlowService.h"

int main(int argc, char** argv)
{
    return TavFlowServiceMain(argc, argv);
}
