/* A plain-C caller: loads libqel_quelto with dlopen, creates, configures
 * and deletes a connection. Exit status 0 when every step gives what it should. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "quelto_api.h"

/* Counts the calls to Sink, so that main can tell that the library really used the log callback. */
static unsigned g_lines;

static void Sink(const char* line, uint32_t length)
{
    (void)line;
    (void)length;
    ++g_lines;
}

/* Returns 1 from the enclosing function, so it fits only where an int is returned. The do/while
   makes it one statement, which keeps it whole under an if without braces. */
#define CHECK(cond)                                              \
    do {                                                         \
        if (!(cond)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                            \
        }                                                        \
    } while (0)

/* Needs a variable named lib in scope and a typedef called name_t. It declares a local pointer
   with the function's own name, so the calls below read like direct ones but go through dlsym. It
   expands to several statements, so it can't be the body of an if. */
#define LOAD(name) name##_t name = (name##_t)dlsym(lib, #name); CHECK(name != NULL)

/* dlsym returns an untyped pointer, so the compiler can't check these signatures against the
   library. They have to be kept in step with it by hand. */
typedef QueltoConnHandle* (*QueltoConnCreate_t)(uint32_t, QueltoInitParams*);
typedef int32_t (*QueltoConnDelete_t)(QueltoConnHandle*);
typedef int32_t (*QueltoConnSetParams_t)(QueltoConnHandle*, uint32_t, void*);
typedef int32_t (*QueltoConnGetParams_t)(QueltoConnHandle*, uint32_t, void*);
typedef int32_t (*QueltoConnProcess_t)(QueltoConnHandle*, const QueltoStreamHandle*, uint32_t, uint32_t*);
typedef int32_t (*QueltoConnGetStatistics_t)(QueltoConnHandle*, QueltoConnStatistic*);
typedef const char* (*QueltoGetVersion_t)(const QueltoConnHandle*);

int main(int argc, char** argv)
{
    CHECK(argc == 2);
    /* RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
       and not a later call. */
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    LOAD(QueltoConnCreate);
    LOAD(QueltoConnDelete);
    LOAD(QueltoConnSetParams);
    LOAD(QueltoConnGetParams);
    LOAD(QueltoConnProcess);
    LOAD(QueltoConnGetStatistics);
    LOAD(QueltoGetVersion);

    QueltoInitParams init;
    /* Fields that are not set below reach the library as 0 instead of stack garbage. */
    memset(&init, 0, sizeof(init));
    init.srcConnId = 0x1234;
    init.dstConnId = 0x5678;
    init.logCallback = Sink;
    QueltoConnHandle* conn = QueltoConnCreate(9, &init);
    CHECK(conn != NULL);
    CHECK(g_lines > 0);
    CHECK(strcmp(QueltoGetVersion(conn), "LOG-Korvia qUELTO 2.0.1.B007") == 0);

    uint32_t size = 1200;
    CHECK(QueltoConnSetParams(conn, QUELTO_CONN_MAX_PACKET_SIZE, &size) == 0);
    /* Cleared so that the 1200 read back must come from the library and not from the earlier set. */
    size = 0;
    CHECK(QueltoConnGetParams(conn, QUELTO_CONN_MAX_PACKET_SIZE, &size) == 0 && size == 1200);
    size = 1451;
    CHECK(QueltoConnSetParams(conn, QUELTO_CONN_MAX_PACKET_SIZE, &size) == -1);
    QueltoCcParams cc = {2000, 8000, 100, 4, 1};
    CHECK(QueltoConnSetParams(conn, QUELTO_CONN_CC_PARAMS, &cc) == 0);
    QueltoSendScheduling mode = 0;
    CHECK(QueltoConnSetParams(conn, QUELTO_CONN_SEND_SCHEDULING, &mode) == 0);
    /* The start estimate holds until a turn asks the transport for one; with
       no peer behind it the transport may well answer 0. */
    QueltoConnStatistic st;
    CHECK(QueltoConnGetStatistics(conn, &st) == 0 && st.estimateBW == 100000);
    /* 7 is outside the accepted results 0 and 1, so the check below fails if the call leaves it
       unwritten. */
    uint32_t idle = 7;
    CHECK(QueltoConnProcess(conn, NULL, 1, &idle) == 0);
    CHECK(idle == 0 || idle == 1);
    CHECK(QueltoConnGetStatistics(conn, &st) == 0);
    CHECK(QueltoConnDelete(conn) == 0);
    CHECK(QueltoConnDelete(NULL) == -1);
    /* Unloads the code behind all the pointers above, so it comes after the last call through
       them. */
    dlclose(lib);
    printf("ok\n");
    return 0;
}
