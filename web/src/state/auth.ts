// Who is signed in, as the page knows it from the native side's answers and "auth:*" events.
import type { AuthUser, GoogleLoginResult } from "../bridge";

export interface AuthState {
  user: AuthUser | null;
  signingIn: boolean;
  signingOut: boolean;
  error: string | null; // the last failure, in words for the user
  notice: string | null; // why the page signed the user out by itself
}

export const initialAuth: AuthState = { user: null, signingIn: false, signingOut: false, error: null, notice: null };

export const FORCED_SIGN_OUT_NOTICE = "Your session has expired. Please sign in again.";

export type AuthAction =
  | { type: "userLoaded"; user: AuthUser | null }
  | { type: "userLoadFailed"; error: string }
  | { type: "loginStarted" }
  | { type: "loginAnswered"; result: GoogleLoginResult }
  | { type: "loginFailed"; error: string } // the command itself failed
  | { type: "loginSucceededEvent"; user: AuthUser }
  | { type: "loginErrorEvent"; message: string }
  | { type: "logoutStarted"; forced: boolean }
  | { type: "logoutDone"; forced: boolean }
  | { type: "logoutFailed"; error: string }
  | { type: "errorDismissed" };

export function authReducer(state: AuthState, action: AuthAction): AuthState {
  switch (action.type) {
    case "userLoaded":
      return { ...state, user: action.user };
    case "userLoadFailed":
      return { ...state, error: "Could not find out who is signed in: " + action.error };
    case "loginStarted":
      return { ...state, signingIn: true, error: null, notice: null };
    case "loginAnswered":
      if (action.result.success && action.result.user)
        return { ...state, signingIn: false, user: action.result.user, error: null };
      return { ...state, signingIn: false, error: "Sign-in failed: " + (action.result.error ?? "no reason given") };
    case "loginFailed":
      return { ...state, signingIn: false, error: "Sign-in failed: " + action.error };
    case "loginSucceededEvent":
      return { ...state, user: action.user, error: null, notice: null };
    case "loginErrorEvent":
      return { ...state, error: "Sign-in failed: " + action.message };
    case "logoutStarted":
      return { ...state, signingOut: true, error: null, notice: action.forced ? FORCED_SIGN_OUT_NOTICE : state.notice };
    case "logoutDone":
      return { ...state, signingOut: false, user: null, notice: action.forced ? FORCED_SIGN_OUT_NOTICE : null };
    case "logoutFailed":
      return { ...state, signingOut: false, error: "Sign-out failed: " + action.error };
    case "errorDismissed":
      return { ...state, error: null };
  }
}
