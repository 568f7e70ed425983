// An app library whose entry needs a function that no library gives: linked as the real app
// library is, the program must refuse it as it loads rather than fall over calling it.
extern "C" void zorvFunctionNoLibraryHas();

extern "C" __attribute__((visibility("default"))) int zorvAppMain(const void*) {
    zorvFunctionNoLibraryHas();
    return 0;
}
