// Keeps the provider library non-empty.
