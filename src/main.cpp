// Entry point: replaced by the GTK shell's start-up sequence.
int main() { return 0; }
