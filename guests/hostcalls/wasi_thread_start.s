# wasi_thread_start of the shared-memory build: move onto the thread's own stack (the first word of
# the start record made by freestanding_thread_spawn), then run the thread's C body.
	.globaltype	__stack_pointer, i32
	.functype	freestanding_thread_run (i32, i32) -> ()
	.text
	.globl	wasi_thread_start
	.type	wasi_thread_start,@function
wasi_thread_start:
	.functype	wasi_thread_start (i32, i32) -> ()
	local.get	1
	i32.load	0
	global.set	__stack_pointer
	local.get	0
	local.get	1
	call	freestanding_thread_run
	end_function
