// NimbrelClient: to be written.
