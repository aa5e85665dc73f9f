// A shared library that is no security plug-in: it lacks sec_plugin_initialize.
extern "C" int zrtestnoinit_marker()
{
    return 1;
}
