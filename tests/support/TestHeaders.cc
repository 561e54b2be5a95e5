// The program that owns the test programs' precompiled GoogleTest headers
// (tests/CMakeLists.txt); it is built, never run.
int main() { return 0; }
