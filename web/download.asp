<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim f, name
Set f = Server.CreateObject("Quorvex.NSFile")
On Error Resume Next
f.BindFile Session("DomainName"), Session("UserName"), Request.QueryString("path")
If Err.Number <> 0 Then
  Response.Status = "404 Not Found"
  Response.Write H(Err.Description)
  Response.End
End If
On Error GoTo 0
name = f.Name
Response.ContentType = "application/octet-stream"
Response.AddHeader "Content-Disposition", "attachment; filename*=UTF-8''" & Replace(Server.URLEncode(name), "+", "%20")
Response.Clear
f.GetData
Response.End
%>
