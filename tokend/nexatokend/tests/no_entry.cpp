// A loadable library without the token-daemon entry point.
extern "C" __attribute__((visibility("default"))) int tc_no_entry() {
    return 0;
}
