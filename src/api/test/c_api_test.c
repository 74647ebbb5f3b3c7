/* The client library's C interface, used from C with nothing but its header. */
#define _POSIX_C_SOURCE 200809L
#include <velto_client.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                      \
        }                                                                    \
    } while (0)

struct log_state {
    pthread_mutex_t mutex;
    int records;
    int sawApiTrace;
};

static void on_log(const VeltoClientLogMessage* m, void* data)
{
    struct log_state* s = (struct log_state*)data;
    pthread_mutex_lock(&s->mutex);
    s->records++;
    if (strcmp(velto_client_log_message_get_module(m), "api") == 0 &&
        velto_client_log_message_get_severity(m) == 4 &&
        strcmp(velto_client_log_message_get_severity_string(m), "trace") == 0 &&
        strstr(velto_client_log_message_get_message(m), "velto_client_create_private_key #") != NULL &&
        m->line == velto_client_log_message_get_line(m) && velto_client_log_message_get_file(m) != NULL) {
        s->sawApiTrace = 1;
    }
    pthread_mutex_unlock(&s->mutex);
}

struct callback_state {
    VeltoClient* client;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int done;
    VeltoClientError stopResult;
    VeltoClientError freeResult;
    VeltoClientError futureError;
};

static void on_future(VeltoClientFuture* future, VeltoClientError error, void* data)
{
    struct callback_state* s = (struct callback_state*)data;
    (void)future;
    /* Stopping or freeing from the callback thread would wait on itself. */
    VeltoClientError stopResult = velto_client_stop2(s->client);
    VeltoClientError freeResult = velto_client_free2(s->client);
    pthread_mutex_lock(&s->mutex);
    s->stopResult = stopResult;
    s->freeResult = freeResult;
    s->futureError = error;
    s->done = 1;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
}

int main(void)
{
    /* Error names and messages. */
    CHECK(strcmp(velto_client_error_get_string(VELTO_CLIENT_EC_OK), "VELTO_CLIENT_EC_OK") == 0);
    CHECK(strcmp(velto_client_error_get_message(VELTO_CLIENT_EC_COULD_BLOCK), "Operation could block") == 0);
    CHECK(strcmp(velto_client_error_get_string(VELTO_CLIENT_EC_ABORTED), "VELTO_CLIENT_EC_STOPPED") == 0);
    CHECK(strcmp(velto_client_error_get_message(35), "Unknown error code, this should not happen") == 0);
    CHECK(VELTO_CLIENT_EC_INTERNAL_ERROR == 31);
    CHECK(VELTO_CLIENT_EC_RESPONSE_TOO_LARGE_value() == 34);
    CHECK(VELTO_CLIENT_CONNECTION_EVENT_WAITING_FOR_ATTACH == 3);
    CHECK(VELTO_CLIENT_CONNECTION_EVENT_CLOSED_value() == 1);
    CHECK(velto_client_version() != NULL && strlen(velto_client_version()) > 0);

    VeltoClient* client = velto_client_new();
    CHECK(client != NULL);

    struct log_state logs = {PTHREAD_MUTEX_INITIALIZER, 0, 0};
    CHECK(velto_client_set_log_callback(client, on_log, &logs) == VELTO_CLIENT_EC_OK);
    CHECK(velto_client_set_log_level(client, "INFO") == VELTO_CLIENT_EC_INVALID_ARGUMENT);
    CHECK(velto_client_set_log_level(client, "trace") == VELTO_CLIENT_EC_OK);

    char* key = NULL;
    CHECK(velto_client_create_private_key(client, &key) == VELTO_CLIENT_EC_OK);
    CHECK(key != NULL && strstr(key, "-----BEGIN EC PRIVATE KEY-----") != NULL);
    velto_client_string_free(key);

    /* A listener without a kind resolves its wait at once; a callback set
     * afterwards runs on the callback thread. */
    VeltoClientListener* listener = velto_client_listener_new(client);
    VeltoClientFuture* future = velto_client_future_new(client);
    CHECK(velto_client_future_ready(future) == VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED);
    VeltoClientConnectionEvent event = -1;
    velto_client_listener_connection_event(listener, future, &event);
    CHECK(velto_client_future_wait(future) == VELTO_CLIENT_EC_INVALID_ARGUMENT);
    CHECK(event == -1);

    struct callback_state cb;
    memset(&cb, 0, sizeof(cb));
    cb.client = client;
    pthread_mutex_init(&cb.mutex, NULL);
    pthread_cond_init(&cb.cond, NULL);
    CHECK(velto_client_future_set_callback2(future, on_future, &cb) == VELTO_CLIENT_EC_OK);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    pthread_mutex_lock(&cb.mutex);
    while (!cb.done) {
        if (pthread_cond_timedwait(&cb.cond, &cb.mutex, &deadline) != 0) {
            break;
        }
    }
    pthread_mutex_unlock(&cb.mutex);
    CHECK(cb.done);
    CHECK(cb.stopResult == VELTO_CLIENT_EC_COULD_BLOCK);
    CHECK(cb.freeResult == VELTO_CLIENT_EC_COULD_BLOCK);
    CHECK(cb.futureError == VELTO_CLIENT_EC_INVALID_ARGUMENT);

    velto_client_future_free(future);
    velto_client_listener_free(listener);

    CHECK(velto_client_stop2(client) == VELTO_CLIENT_EC_OK);
    CHECK(velto_client_stop2(client) == VELTO_CLIENT_EC_OK);
    pthread_mutex_lock(&logs.mutex);
    CHECK(logs.records > 0);
    CHECK(logs.sawApiTrace);
    pthread_mutex_unlock(&logs.mutex);
    CHECK(velto_client_set_log_callback(client, NULL, NULL) == VELTO_CLIENT_EC_OK);
    CHECK(velto_client_free2(client) == VELTO_CLIENT_EC_OK);

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("c api checks passed\n");
    return 0;
}
