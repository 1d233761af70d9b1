// Program entry; the real dispatch lives in cli/.
int main() { return 0; }
