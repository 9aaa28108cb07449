// The library the dependent test module needs.
extern "C" __attribute__((visibility("default"))) int PlatformTestDependencyValue()
{
    return 1234;
}
