// Implement: to be written.
