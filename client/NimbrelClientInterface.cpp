// NimbrelClientInterface: to be written.
