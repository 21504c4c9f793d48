// Under construction: the desktop program's entry.
int main() { return 0; }
