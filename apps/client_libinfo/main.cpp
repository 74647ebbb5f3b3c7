// Prints which build of the client library this program is linked against.
#include <velto_client.h>

#include <iostream>

int main(int, char**)
{
    std::cout << "Velto Client SDK version: " << velto_client_version() << std::endl;
    return 0;
}
