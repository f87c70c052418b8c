// Start-up and teardown of the rule lists and the GeoIP database.
#pragma once

// Under the configuration given to configure_acl.
// When --ip-acl-mode or --host-acl-mode is set: empties the IP rules, opens
// the GeoIP database (IP mode and a path given; failure -1), then loads the
// rule-list file (host mode and a path given; failure -2). 0 otherwise.
int init_acl_runtime();

// Releases the rule stores and closes the database; safe when nothing is up.
void free_acl_runtime();
