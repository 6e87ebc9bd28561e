// Holds the precompiled header its target builds for the test and
// benchmark programs; it does nothing.
int main() {
    return 0;
}
