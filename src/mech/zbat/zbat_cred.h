// The credential record that the key-exchange mechanisms share (JWT extends it with its
// token): library version, principal name, lifetime, usage and the mechanism set.
#pragma once

#include "zbgss/zbgss_types.h"

struct zbgss_cred_id_int_desc {
    zbgss_version_desc version;
    zbgss_name_desc* PrincipalName;
    OM_uint32 LifeTime;
    int pCredUsage;
    zbgss_OID_set oidMechs;
};
