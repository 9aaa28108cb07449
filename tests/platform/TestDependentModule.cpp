// A module that needs a library of its own, found beside it through $ORIGIN.
extern "C" int PlatformTestDependencyValue();

extern "C" __attribute__((visibility("default"))) int PlatformTestDependentEntry()
{
    return PlatformTestDependencyValue() + 1;
}
