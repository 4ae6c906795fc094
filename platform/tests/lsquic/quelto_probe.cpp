// A library that carries the media library's build of the kit: only this
// function leaves it.
#include "lsquic.h"

extern "C" __attribute__((visibility("default"))) unsigned
lsquic_quelto_probe_default_idle (void)
{
    struct lsquic_engine_settings s;
    lsquic_engine_init_settings(&s, 0);
    return s.es_idle_timeout;
}
