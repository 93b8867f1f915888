#include <cstdio>
int main() { std::puts ("usage: korvane-run MAIN.js"); return 2; }
