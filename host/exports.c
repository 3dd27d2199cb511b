/* The shared object's own translation unit: everything it exports lives in the
 * core library, linked in whole. */
