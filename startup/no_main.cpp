// Stand-in until the firmware's main module exists: the image links and
// boots into an idle loop. A real main anywhere overrides it.
int main() __attribute__((weak));
int main()
{
    for (;;) {
    }
}
