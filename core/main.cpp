// encoderd: the unit's one long-lived process.
int main()
{
    return 0;
}
