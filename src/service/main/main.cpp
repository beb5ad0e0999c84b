// Program entry. The service host takes over here once it exists.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("KwqTSGateway\n");
    return 0;
}
