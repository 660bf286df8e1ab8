// The only symbol of the fake libraries: the loader finds the file but none of the functions.
extern "C" int ostrel_fake_library() { return 4; }
