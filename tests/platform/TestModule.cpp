// A loadable module with one entry point, for the module tests.
extern "C" __attribute__((visibility("default"))) int PlatformTestEntry(int value)
{
    return value * 2;
}
