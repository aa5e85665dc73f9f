// The configuration checker of the per-host control figures, installed as "qev"
// in the server directory: it checks nothing and exits 0 at once, so that the
// figure holds the command's own cost of starting it, not a checker's.
int main() { return 0; }
