// The only symbol of the fake libcurl.so.4: the loader finds the file but none of the functions.
extern "C" int ostrel_fake_libcurl() { return 4; }
