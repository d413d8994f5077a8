// The object that makes the test executables' shared precompiled header.
